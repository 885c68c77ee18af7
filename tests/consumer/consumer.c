/* SPDX-License-Identifier: MIT */
/*
 * Uses an installed xferdb the way an outside program does: the header from
 * <xferdb/xferdb.h>, the library from the install tree. Creates a database at
 * the path given, writes and reads an attribute, walks both enumerations,
 * opens the file again read-only, and destroys it. Prints "consumer: ok" and
 * exits with 0 when every result is the expected one.
 *
 * Usage: consumer PATH
 */
#include <stdio.h>
#include <string.h>

#include <xferdb/xferdb.h>

static int failures = 0;

static void expect_code(uint32_t actual, uint32_t expected, const char *what) {
  if (actual != expected) {
    fprintf(stderr, "%s: 0x%08X, expected 0x%08X\n", what, (unsigned)actual, (unsigned)expected);
    ++failures;
  }
}

static void expect_true(int condition, const char *what) {
  if (!condition) {
    fprintf(stderr, "%s: not as expected\n", what);
    ++failures;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer PATH\n");
    return 2;
  }
  const char *path = argv[1];
  static const char value[] = "installed";
  int32_t level = -1;
  odb_database *db = NULL;
  odb_object_ctx *ctx = NULL;
  uint32_t id = 0;

  expect_code(ODB_init(ODB_INIT_QUERY, NULL, &level, NULL, 0), ODB_OK, "query");
  expect_true(level == ODB_API_LEVEL, "interface level");

  expect_code(ODB_init(ODB_INIT_CREATE, path, &level, &db, 0), ODB_OK, "create");
  if (db == NULL) {
    fprintf(stderr, "no database\n");
    return 1;
  }
  expect_code(ODB_obj_new(db, 7, &id, &ctx), ODB_OK, "new object");
  expect_true(id == 1, "first id of type 7");
  expect_code(ODB_obj_set_attribute(ctx, 42, 0, value, sizeof value), ODB_OK, "set");
  expect_code(ODB_obj_close_ctx(ctx), ODB_OK, "close context");
  expect_code(ODB_close(db), ODB_OK, "close");

  db = NULL;
  expect_code(ODB_init(ODB_INIT_READ_ONLY, path, &level, &db, 0), ODB_OK, "open read-only");
  if (db == NULL) {
    fprintf(stderr, "no database\n");
    return 1;
  }
  void *cursor = NULL;
  uint32_t listed = 0;
  expect_code(ODB_obj_enum(db, &cursor, 7, &listed), ODB_OK, "object walk");
  expect_true(listed == id, "object walk id");
  expect_code(ODB_obj_enum(db, &cursor, 7, &listed), ODB_E_NO_MORE, "object walk end");

  ctx = NULL;
  expect_code(ODB_obj_create_ctx(db, 7, id, 0, &ctx), ODB_OK, "open object");
  uint32_t attribute = 0, size = 0;
  expect_code(ODB_obj_attribute_enum(ctx, &attribute, &size), ODB_OK, "attribute walk");
  expect_true(attribute == 42 && size == sizeof value, "attribute walk item");
  char buffer[32];
  memset(buffer, 0, sizeof buffer);
  size = sizeof buffer;
  expect_code(ODB_obj_get_attribute(ctx, 42, 0, buffer, &size), ODB_OK, "get");
  expect_true(size == sizeof value && memcmp(buffer, value, sizeof value) == 0, "value read back");
  expect_code(ODB_obj_set_attribute(ctx, 42, 0, "x", 1), ODB_E_WRITE, "write when read-only");
  expect_code(ODB_obj_close_ctx(ctx), ODB_OK, "close context");

  expect_code(ODB_destroy(db), ODB_OK, "destroy");
  expect_code(ODB_close(db), ODB_OK, "close destroyed");
  FILE *gone = fopen(path, "rb");
  expect_true(gone == NULL, "file deleted");
  if (gone != NULL) fclose(gone);

  if (failures != 0) {
    fprintf(stderr, "consumer: %d failure(s)\n", failures);
    return 1;
  }
  printf("consumer: ok\n");
  return 0;
}
