/* SPDX-License-Identifier: MIT */
/*
 * The public header as the oldest callers compile it: CTest compiles this file
 * as C89 and as C++98 with -Wall -Wextra -pedantic -Werror (compile only). It
 * takes the address of every function with the type it must have, so that a
 * declaration the old dialects cannot parse, or one that changed, shows.
 */
#include <xferdb/xferdb.h>

/* Each typedef repeats a parameter list by hand instead of taking it from the header. If a
   declaration changes, its assignment in main has mismatched pointer types and no longer compiles.
   ODB_CALL sits inside the parentheses because it belongs to the function type. */
typedef uint32_t(ODB_CALL *init_fn)(uint32_t, const char *, int32_t *, odb_database **,
                                    uint32_t);
typedef uint32_t(ODB_CALL *init_w_fn)(uint32_t, const odb_wchar *, int32_t *, odb_database **,
                                      uint32_t);
/* ODB_close and ODB_destroy share this type, so a change to either one alone breaks its
   assignment. */
typedef uint32_t(ODB_CALL *database_fn)(odb_database *);
typedef uint32_t(ODB_CALL *new_fn)(odb_database *, uint32_t, uint32_t *, odb_object_ctx **);
typedef uint32_t(ODB_CALL *import_fn)(odb_database *, uint32_t, uint32_t, odb_object_ctx **);
typedef uint32_t(ODB_CALL *create_ctx_fn)(odb_database *, uint32_t, uint32_t, uint32_t,
                                          odb_object_ctx **);
typedef uint32_t(ODB_CALL *change_mode_fn)(odb_object_ctx *, uint32_t);
typedef uint32_t(ODB_CALL *context_fn)(odb_object_ctx *);
typedef uint32_t(ODB_CALL *get_fn)(odb_object_ctx *, uint32_t, uint32_t, void *, uint32_t *);
/* Unlike get_fn, the data is const and the size goes in by value; get_fn takes the size by pointer
   because it is read and written. */
typedef uint32_t(ODB_CALL *set_fn)(odb_object_ctx *, uint32_t, uint32_t, const void *, uint32_t);
typedef uint32_t(ODB_CALL *enum_fn)(odb_database *, void **, uint32_t, uint32_t *);
typedef uint32_t(ODB_CALL *attribute_enum_fn)(odb_object_ctx *, uint32_t *, uint32_t *);

int main(void) {
  init_fn init = ODB_init;
  init_w_fn init_w = ODB_init_w;
  database_fn close = ODB_close;
  database_fn destroy = ODB_destroy;
  new_fn make = ODB_obj_new;
  import_fn import = ODB_obj_import;
  create_ctx_fn create_ctx = ODB_obj_create_ctx;
  change_mode_fn change_mode = ODB_obj_change_mode;
  context_fn close_ctx = ODB_obj_close_ctx;
  context_fn remove = ODB_obj_remove;
  get_fn get = ODB_obj_get_attribute;
  set_fn set = ODB_obj_set_attribute;
  enum_fn walk = ODB_obj_enum;
  attribute_enum_fn attribute_walk = ODB_obj_attribute_enum;
  /* Slots 0 to 14 take one result code each. Storing them shows that each name exists and converts
     to uint32_t. */
  uint32_t codes[16];
  codes[0] = ODB_OK;
  codes[1] = ODB_E_NO_MORE;
  codes[2] = ODB_E_OPEN_FAILED;
  codes[3] = ODB_E_BAD_OBJECT;
  codes[4] = ODB_E_BAD_FORMAT;
  codes[5] = ODB_E_CREATE_FAILED;
  codes[6] = ODB_E_BAD_HANDLE;
  codes[7] = ODB_E_READ;
  codes[8] = ODB_E_WRITE;
  codes[9] = ODB_E_BAD_RECORD;
  codes[10] = ODB_E_OBJECT_EXISTS;
  codes[11] = ODB_E_OBJECT_NOT_FOUND;
  codes[12] = ODB_E_ATTRIBUTE_NOT_FOUND;
  codes[13] = ODB_E_BAD_PARAMETER;
  codes[14] = ODB_E_NO_MEMORY;
  codes[15] = ODB_INIT_CREATE | ODB_INIT_QUERY | ODB_INIT_READ_ONLY | ODB_ATTR_OBJECT;
  /* Reading every pointer here keeps unused-variable warnings, which -Werror makes fatal, away.
     The fourteen non-null pointers add 14, so the result is 0 only if ODB_OK and ODB_API_LEVEL add
     up to 3. */
  return (init != 0) + (init_w != 0) + (close != 0) + (destroy != 0) + (make != 0) +
         (import != 0) + (create_ctx != 0) + (change_mode != 0) + (close_ctx != 0) +
         (remove != 0) + (get != 0) + (set != 0) + (walk != 0) + (attribute_walk != 0) +
         (int)codes[0] + ODB_API_LEVEL != 17;
}
