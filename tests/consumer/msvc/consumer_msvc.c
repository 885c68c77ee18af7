/* SPDX-License-Identifier: MIT */
/*
 * An outside program built for the MSVC ABI (clang --target=i686-pc-windows-msvc,
 * linked by lld-link) against the import library xferdb.lib. The machine has
 * no MSVC C runtime, so the program is freestanding: it knows the public
 * header, xferdb.dll and three KERNEL32 functions, and has an entry point of
 * its own. It creates a database beside itself, writes, reads and walks it,
 * opens it again read-only and destroys it; it prints "consumer: ok" and exits
 * with 0 when every result is the expected one.
 */
#include <xferdb/xferdb.h>

/* The KERNEL32 functions it needs, declared here (stdcall, imported). */
typedef void *win_handle;
__declspec(dllimport) win_handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(win_handle file, const void *data,
                                              unsigned long size, unsigned long *written,
                                              void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define STANDARD_OUTPUT ((unsigned long)-11)

static int failures = 0;

static void say(const char *text) {
  unsigned long length = 0, written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle(STANDARD_OUTPUT), text, length, &written, 0);
}

static void expect(int condition, const char *what) {
  if (!condition) {
    say(what);
    say(": not as expected\n");
    ++failures;
  }
}

static int same_bytes(const char *a, const char *b, uint32_t size) {
  uint32_t i;
  for (i = 0; i < size; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

/* Each call passes several arguments: a wrong calling convention would
   unbalance the stack and show at once. */
void consumer_entry(void) {
  static const char value[] = "msvc";
  static const char path[] = "consumer_msvc.xdb"; /* beside the program */
  int32_t level = -1;
  odb_database *db = 0;
  odb_object_ctx *ctx = 0;
  uint32_t id = 0, listed = 0, attribute = 0, size = 0;
  void *cursor = 0;
  char buffer[16];

  expect(ODB_init(ODB_INIT_QUERY, 0, &level, 0, 0) == ODB_OK && level == ODB_API_LEVEL,
         "query");
  expect(ODB_init(ODB_INIT_CREATE, path, &level, &db, 0) == ODB_OK && db != 0, "create");
  if (db == 0) ExitProcess(1);
  expect(ODB_obj_new(db, 7, &id, &ctx) == ODB_OK && id == 1, "new object");
  expect(ODB_obj_set_attribute(ctx, 42, 0, value, sizeof value) == ODB_OK, "set");
  expect(ODB_obj_close_ctx(ctx) == ODB_OK, "close context");
  expect(ODB_close(db) == ODB_OK, "close");

  db = 0;
  expect(ODB_init(ODB_INIT_READ_ONLY, path, &level, &db, 0) == ODB_OK && db != 0,
         "open read-only");
  if (db == 0) ExitProcess(1);
  expect(ODB_obj_enum(db, &cursor, 7, &listed) == ODB_OK && listed == id, "object walk");
  expect(ODB_obj_enum(db, &cursor, 7, &listed) == ODB_E_NO_MORE, "object walk end");
  ctx = 0;
  expect(ODB_obj_create_ctx(db, 7, id, 0, &ctx) == ODB_OK, "open object");
  expect(ODB_obj_attribute_enum(ctx, &attribute, &size) == ODB_OK && attribute == 42 &&
             size == sizeof value,
         "attribute walk");
  size = sizeof buffer;
  expect(ODB_obj_get_attribute(ctx, 42, 0, buffer, &size) == ODB_OK && size == sizeof value &&
             same_bytes(buffer, value, size),
         "value read back");
  expect(ODB_obj_set_attribute(ctx, 42, 0, "x", 1) == ODB_E_WRITE, "write when read-only");
  expect(ODB_obj_close_ctx(ctx) == ODB_OK, "close context");
  expect(ODB_destroy(db) == ODB_OK, "destroy");
  expect(ODB_close(db) == ODB_OK, "close destroyed");

  if (failures != 0) {
    say("consumer: failed\n");
    ExitProcess(1);
  }
  say("consumer: ok\n");
  ExitProcess(0);
}
