/* SPDX-License-Identifier: MIT */
/*
 * A tour of the xferdb interface: create a database, make objects of two
 * types, write, read, resize and delete attributes, walk both enumerations,
 * then close the file, open it again and show what it holds.
 *
 * Usage: xferdb_example [PATH]   (default: example.xdb in the current folder)
 */
#include <stdio.h>
#include <string.h>

#include "xferdb/xferdb.h"

enum { TYPE_PERSON = 2, TYPE_NOTE = 3, ATTR_NAME = 10, ATTR_AGE = 11, ATTR_TEXT = 20 };

static int check(uint32_t code, const char *what) {
  if (code != ODB_OK) {
    fprintf(stderr, "%s failed: 0x%08X\n", what, (unsigned)code);
    return 0;
  }
  return 1;
}

static void show_attributes(odb_object_ctx *ctx) {
  uint32_t attribute_id, size;
  while (ODB_obj_attribute_enum(ctx, &attribute_id, &size) == ODB_OK) {
    char value[64];
    uint32_t capacity = sizeof value - 1;
    memset(value, 0, sizeof value);
    ODB_obj_get_attribute(ctx, attribute_id, 0, value, &capacity);
    printf("    attribute %u (%u bytes): \"%s\"\n", (unsigned)attribute_id, (unsigned)size, value);
  }
}

static void show_type(odb_database *db, uint32_t type) {
  void *cursor = NULL;
  uint32_t id;
  while (ODB_obj_enum(db, &cursor, type, &id) == ODB_OK) {
    odb_object_ctx *ctx = NULL;
    printf("  object (%u, %u)\n", (unsigned)type, (unsigned)id);
    if (ODB_obj_create_ctx(db, type, id, 0, &ctx) == ODB_OK) {
      show_attributes(ctx);
      ODB_obj_close_ctx(ctx);
    }
  }
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "./example.xdb";
  int32_t level = 0;
  odb_database *db = NULL;
  odb_object_ctx *alice = NULL, *bob = NULL, *note = NULL;
  uint32_t alice_id, bob_id, note_id, size = 0;
  char buffer[32];

  if (!check(ODB_init(ODB_INIT_CREATE, path, &level, &db, 0), "create")) return 1;
  printf("created %s (interface level %d)\n", path, (int)level);

  if (!check(ODB_obj_new(db, TYPE_PERSON, &alice_id, &alice), "new person") ||
      !check(ODB_obj_new(db, TYPE_PERSON, &bob_id, &bob), "new person") ||
      !check(ODB_obj_new(db, TYPE_NOTE, &note_id, &note), "new note")) {
    return 1;
  }
  printf("made persons %u and %u, note %u\n", (unsigned)alice_id, (unsigned)bob_id,
         (unsigned)note_id);

  ODB_obj_set_attribute(alice, ATTR_NAME, 0, "Alice", 5);
  ODB_obj_set_attribute(alice, ATTR_AGE, 0, "41", 2);
  ODB_obj_set_attribute(bob, ATTR_NAME, 0, "Bob", 3);
  ODB_obj_set_attribute(note, ATTR_TEXT, 0, "first draft", 11);

  /* Ask the size, then read the value. */
  ODB_obj_get_attribute(alice, ATTR_NAME, 0, NULL, &size);
  memset(buffer, 0, sizeof buffer);
  ODB_obj_get_attribute(alice, ATTR_NAME, 0, buffer, &size);
  printf("person %u is named \"%s\" (%u bytes)\n", (unsigned)alice_id, buffer, (unsigned)size);

  /* Same size: rewritten in place. Another size: a new record. */
  ODB_obj_set_attribute(alice, ATTR_AGE, 0, "42", 2);
  ODB_obj_set_attribute(note, ATTR_TEXT, 0, "final text, longer", 18);
  /* No data: the attribute is deleted. */
  ODB_obj_set_attribute(bob, ATTR_NAME, 0, NULL, 0);
  if (ODB_obj_get_attribute(bob, ATTR_NAME, 0, NULL, &size) == ODB_E_ATTRIBUTE_NOT_FOUND) {
    printf("person %u has no name any more\n", (unsigned)bob_id);
  }

  printf("walk before closing:\n");
  show_type(db, TYPE_PERSON);
  show_type(db, TYPE_NOTE);

  ODB_obj_close_ctx(alice);
  ODB_obj_close_ctx(bob);
  ODB_obj_close_ctx(note);
  if (!check(ODB_close(db), "close")) return 1;
  printf("closed\n");

  if (!check(ODB_init(0, path, &level, &db, 0), "open")) return 1;
  printf("opened %s again; walk after opening:\n", path);
  show_type(db, TYPE_PERSON);
  show_type(db, TYPE_NOTE);
  if (!check(ODB_close(db), "close")) return 1;
  printf("done\n");
  return 0;
}
