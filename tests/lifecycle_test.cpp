// SPDX-License-Identifier: MIT
// The life of a database handle: the flags and arguments of ODB_init and
// ODB_init_w, closing, destroying, the test of handles and contexts at the
// start of every call, and independent handles side by side.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "xferdb/file/file_format.h"
#include "xferdb/objects/object_context.h"
#include "xferdb/store/database.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace odb_test;
namespace fs = std::filesystem;

namespace {

// Never dereferenced: tells whether a call wrote an output it must not.
odb_database* const kUntouched = reinterpret_cast<odb_database*>(static_cast<uintptr_t>(0x5A5A5A50));
// Differs from null as well as from a real address, so a call that clears its context output to
// null (ODB_obj_create_ctx does) can be told from one that leaves it alone (ODB_obj_import).
odb_object_ctx* const kUntouchedCtx =
    reinterpret_cast<odb_object_ctx*>(static_cast<uintptr_t>(0x5A5A5A60));

// ODB_init or ODB_init_w, chosen by the test, with the same arguments.
enum class entry { narrow, wide };

// The path is a pointer so that a test can ask for a null path argument; level and out are handed
// on as they are, null included.
uint32_t init(entry e, uint32_t flags, const std::string* path, int32_t* level,
              odb_database** out) {
  if (e == entry::narrow) return ODB_init(flags, path ? path->c_str() : nullptr, level, out, 0);
  // The wide copy is a named local because the pointer from c_str() has to stay valid until
  // ODB_init_w returns. Without a path it is built empty, but the call gets null, not the empty
  // string.
  const std::basic_string<odb_wchar> wide = path ? widen(*path) : std::basic_string<odb_wchar>();
  return ODB_init_w(flags, path ? wide.c_str() : nullptr, level, out, 0);
}

const char* entry_name(entry e) { return e == entry::narrow ? "ODB_init" : "ODB_init_w"; }

// A database with one object (type 3, id 1) and one attribute (id 2, "abc").
bytes small_database() {
  // Serves both as the file a test starts from and as the image it compares with afterwards, so an
  // unwanted write of even one byte shows.
  return concat({new_file_header(), record(3, 1, ODB_ATTR_OBJECT, {}), record(3, 1, 2, {'a', 'b', 'c'})});
}

// Reads the handle's own record index, which counts objects and attributes alike: an object with
// one attribute makes two records.
uint32_t index_size(odb_database* db) { return db->records.count; }

}  // namespace

// The query flag wins over every flag beside it. Had ODB_INIT_CREATE taken effect, the existing
// file would have been emptied and the missing one made.
TEST(Lifecycle, QueryReportsTheLevelAndTouchesNothing) {
  // The last entry sets all 32 bits, so query also has to win over bits that have no name in this
  // test.
  const uint32_t query_flags[] = {
      ODB_INIT_QUERY,
      ODB_INIT_QUERY | ODB_INIT_CREATE,
      ODB_INIT_QUERY | ODB_INIT_READ_ONLY,
      ODB_INIT_QUERY | ODB_INIT_CREATE | ODB_INIT_READ_ONLY,
      0xFFFFFFFFu,
  };
  for (const entry e : {entry::narrow, entry::wide}) {
    for (const uint32_t flags : query_flags) {
      SCOPED_TRACE(std::string(entry_name(e)) + " flags " + std::to_string(flags));
      scratch_dir dir;
      const std::string existing = dir.file("existing.xdb");
      const std::string missing = dir.file("missing.xdb");
      write_file(existing, small_database());
      // The same call is made for a path that exists and one that does not; the result may not
      // depend on it.
      for (const std::string* path : {&existing, &missing}) {
        int32_t level = -1;
        odb_database* db = kUntouched;
        EXPECT_EQ(init(e, flags, path, &level, &db), ODB_OK);
        EXPECT_EQ(level, ODB_API_LEVEL);
        EXPECT_EQ(db, kUntouched);
      }
      // Neither path nor handle output is needed.
      int32_t level = -1;
      EXPECT_EQ(init(e, flags, nullptr, &level, nullptr), ODB_OK);
      EXPECT_EQ(level, ODB_API_LEVEL);

      // Checked after all three calls, so a file touched by any of them is caught here.
      EXPECT_EQ(read_file(existing), small_database());
      EXPECT_FALSE(file_exists(missing));
    }
  }
}

// A missing argument gives ODB_E_BAD_PARAMETER before any file is made or changed. The level is
// still reported whenever there is a place for it, even though the call fails.
TEST(Lifecycle, MissingArgumentsAreRefused) {
  // The three bools say which arguments are passed; false means null goes to the call in that
  // place.
  struct argument_case {
    const char* name;
    uint32_t flags;
    bool path, level, out;
  };
  const argument_case cases[] = {
      {"no level", 0, true, false, true},
      {"no level, create", ODB_INIT_CREATE, true, false, true},
      {"no level, query", ODB_INIT_QUERY, true, false, true},
      {"no level, query and create", ODB_INIT_QUERY | ODB_INIT_CREATE, true, false, true},
      {"nothing at all", ODB_INIT_CREATE, false, false, false},
      {"no path", 0, false, true, true},
      {"no path, create", ODB_INIT_CREATE, false, true, true},
      {"no handle output", 0, true, true, false},
      {"no handle output, create", ODB_INIT_CREATE, true, true, false},
      {"no handle output, create read-only", ODB_INIT_CREATE | ODB_INIT_READ_ONLY, true, true, false},
  };
  for (const entry e : {entry::narrow, entry::wide}) {
    for (const argument_case& c : cases) {
      SCOPED_TRACE(std::string(entry_name(e)) + ": " + c.name);
      scratch_dir dir;
      const std::string created = dir.file("created.xdb");
      const std::string existing = dir.file("existing.xdb");
      write_file(existing, small_database());
      // One path is free and one holds a database: with the create flag the first would show a
      // file made too early, the second a file emptied too early.
      for (const std::string* path : {&created, &existing}) {
        int32_t level = -1;
        odb_database* db = kUntouched;
        EXPECT_EQ(init(e, c.flags, c.path ? path : nullptr, c.level ? &level : nullptr,
                       c.out ? &db : nullptr),
                  ODB_E_BAD_PARAMETER);
        // Without a level pointer the local variable was never passed on, so it keeps its -1.
        EXPECT_EQ(level, c.level ? ODB_API_LEVEL : -1);
        EXPECT_EQ(db, kUntouched);
      }
      // The whole folder is listed rather than one name tested, so a leftover under another name
      // shows too.
      EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{"existing.xdb"});
      EXPECT_EQ(read_file(existing), small_database());
    }
  }
}

// Together with create the read-only flag has no effect: adding an object and an attribute both
// succeed, and both reach the file.
TEST(Lifecycle, CreateWithReadOnlyMakesAWritableDatabase) {
  for (const entry e : {entry::narrow, entry::wide}) {
    SCOPED_TRACE(entry_name(e));
    scratch_dir dir;
    const std::string path = dir.file("rw.xdb");
    int32_t level = -1;
    odb_database* db = nullptr;
    ASSERT_EQ(init(e, ODB_INIT_CREATE | ODB_INIT_READ_ONLY, &path, &level, &db), ODB_OK);
    EXPECT_EQ(level, ODB_API_LEVEL);
    uint32_t id = 0;
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_OK);
    EXPECT_EQ(id, 1u);
    const uint8_t value[2] = {7, 8};
    EXPECT_EQ(ODB_obj_set_attribute(ctx, 4, 0, value, 2), ODB_OK);
    EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    ASSERT_EQ(ODB_close(db), ODB_OK);
    // Records lie in the order they were written: the object's own record first, with no data,
    // then its 2-byte attribute.
    EXPECT_EQ(read_file(path),
              concat({new_file_header(), record(3, 1, ODB_ATTR_OBJECT, {}), record(3, 1, 4, {7, 8})}));
  }
}

// Create does not keep or refuse an existing database: the handle starts with an empty index, and
// after the close just a new header is left. The read-only flag or the extra bit 0x100 beside
// create makes no difference.
TEST(Lifecycle, CreateOverAnExistingDatabaseEmptiesIt) {
  for (const uint32_t flags : {static_cast<uint32_t>(ODB_INIT_CREATE),
                               static_cast<uint32_t>(ODB_INIT_CREATE | ODB_INIT_READ_ONLY),
                               static_cast<uint32_t>(ODB_INIT_CREATE | 0x100)}) {
    SCOPED_TRACE(flags);
    scratch_dir dir;
    const std::string path = dir.file("old.xdb");
    write_file(path, small_database());
    odb_database* db = nullptr;
    ASSERT_EQ(open_db(path, flags, &db), ODB_OK);
    EXPECT_EQ(index_size(db), 0u);
    // 1 for a handle that has just created its file; the next test finds 0 after opening one that
    // exists.
    EXPECT_EQ(db->fresh, 1u);
    EXPECT_EQ(db->header_size, 148);
    EXPECT_EQ(db->version, 0x0100);
    // Object (3, 1) was in the old file. A failed ODB_obj_create_ctx sets its output to null, so
    // the marker must be gone.
    odb_object_ctx* ctx = kUntouchedCtx;
    EXPECT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &ctx), ODB_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(ODB_close(db), ODB_OK);
    EXPECT_EQ(read_file(path), new_file_header());
  }
}

// A file with a header and no records is a valid database. Opening and closing it, writable or
// read-only, leaves its bytes as they were.
TEST(Lifecycle, OpenOfAnUntouchedNewDatabase) {
  scratch_dir dir;
  const std::string path = dir.file("empty.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);
  for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_READ_ONLY), 0x108u}) {
    SCOPED_TRACE(flags);
    // Reset in each round, since the handle of the round before was closed and its old pointer
    // would hide an output that was not written.
    db = kUntouched;
    ASSERT_EQ(open_db(path, flags, &db), ODB_OK);
    ASSERT_NE(db, kUntouched);
    EXPECT_EQ(index_size(db), 0u);
    EXPECT_EQ(db->fresh, 0u);
    void* cursor = nullptr;
    uint32_t id = 0;
    EXPECT_EQ(ODB_obj_enum(db, &cursor, 3, &id), ODB_E_NO_MORE);
    ASSERT_EQ(ODB_close(db), ODB_OK);
  }
  EXPECT_EQ(read_file(path), new_file_header());
}

// Without the create flag a missing file is not made. The level is written although the open
// fails; the handle output is not.
TEST(Lifecycle, OpenOfAMissingFileFails) {
  for (const entry e : {entry::narrow, entry::wide}) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_READ_ONLY)}) {
      SCOPED_TRACE(std::string(entry_name(e)) + " flags " + std::to_string(flags));
      scratch_dir dir;
      const std::string path = dir.file("missing.xdb");
      int32_t level = -1;
      odb_database* db = kUntouched;
      EXPECT_EQ(init(e, flags, &path, &level, &db), ODB_E_OPEN_FAILED);
      EXPECT_EQ(level, ODB_API_LEVEL);
      EXPECT_EQ(db, kUntouched);
      EXPECT_TRUE(files_under(dir.path()).empty());
    }
  }
}

// The refusal is ODB_E_WRITE, given by each changing call and not by the open. Contexts for
// reading can still be made, and the final comparison shows that the file did not change.
TEST(Lifecycle, ReadOnlyDatabaseRefusesEveryWrite) {
  scratch_dir dir;
  const std::string path = dir.file("ro.xdb");
  write_file(path, small_database());
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_READ_ONLY, &db), ODB_OK);

  uint32_t id = 0xABCD;
  odb_object_ctx* ctx = kUntouchedCtx;
  EXPECT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_E_WRITE);
  EXPECT_EQ(ctx, kUntouchedCtx);
  EXPECT_EQ(ODB_obj_import(db, 3, 9, &ctx), ODB_E_WRITE);
  EXPECT_EQ(ctx, kUntouchedCtx);

  // Reading works; changing the existing object does not.
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &ctx), ODB_OK);
  char buffer[3] = {};
  uint32_t size = sizeof buffer;
  EXPECT_EQ(ODB_obj_get_attribute(ctx, 2, 0, buffer, &size), ODB_OK);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Attribute 2 exists with the same size, which would be an overwrite in place; attribute 5 does
  // not exist and would need a new record. Both ways of writing have to be refused.
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 2, 0, "xyz", 3), ODB_E_WRITE);
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 5, 0, "xyz", 3), ODB_E_WRITE);
  EXPECT_EQ(ODB_obj_remove(ctx), ODB_E_WRITE);
  // The refused remove leaves the context open, so it still has to be closed.
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
  EXPECT_EQ(read_file(path), small_database());
}

// ODB_destroy deletes the file, even through a read-only handle, but does not release the handle:
// ODB_close is still due afterwards and returns ODB_OK.
TEST(Lifecycle, DestroyThenClose) {
  for (const uint32_t flags : {static_cast<uint32_t>(ODB_INIT_CREATE), 0u,
                               static_cast<uint32_t>(ODB_INIT_READ_ONLY)}) {
    SCOPED_TRACE(flags);
    scratch_dir dir;
    const std::string path = dir.file("doomed.xdb");
    write_file(path, small_database());
    odb_database* db = nullptr;
    ASSERT_EQ(open_db(path, flags, &db), ODB_OK);
    EXPECT_EQ(ODB_destroy(db), ODB_OK);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(ODB_close(db), ODB_OK);
    EXPECT_TRUE(files_under(dir.path()).empty());
  }
}

// A destroyed handle has no file: every call but ODB_close refuses it, also
// when someone has made a new file under its path meanwhile.
TEST(Lifecycle, DestroyedHandleRefusesEveryCallButClose) {
  scratch_dir dir;
  const std::string path = dir.file("doomed.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  uint32_t id = 0;
  odb_object_ctx* ctx = nullptr;
  // This context stays open across the destroy, so that the calls on it can be tried below.
  ASSERT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 2, 0, "abc", 3), ODB_OK);
  ASSERT_EQ(ODB_destroy(db), ODB_OK);
  ASSERT_FALSE(file_exists(path));

  // Someone else's file under the same name.
  const bytes other = small_database();
  // If a call reopened the file by its path, it would now find a valid database and could succeed
  // or change it. The comparisons at the end rule that out.
  write_file(path, other);

  EXPECT_EQ(ODB_destroy(db), ODB_E_BAD_HANDLE);
  id = 0xABCD;
  odb_object_ctx* out = kUntouchedCtx;
  EXPECT_EQ(ODB_obj_new(db, 3, &id, &out), ODB_E_BAD_HANDLE);
  EXPECT_EQ(id, 0xABCDu);
  EXPECT_EQ(out, kUntouchedCtx);
  EXPECT_EQ(ODB_obj_import(db, 3, 7, &out), ODB_E_BAD_HANDLE);
  EXPECT_EQ(out, kUntouchedCtx);
  EXPECT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &out), ODB_E_BAD_HANDLE);
  // ODB_obj_create_ctx clears its output even when it refuses the handle, unlike ODB_obj_new and
  // ODB_obj_import just above.
  EXPECT_EQ(out, nullptr);
  void* cursor = nullptr;
  id = 0xABCD;
  EXPECT_EQ(ODB_obj_enum(db, &cursor, 3, &id), ODB_E_BAD_HANDLE);
  EXPECT_EQ(id, 0xABCDu);
  EXPECT_EQ(cursor, nullptr);

  // The context made before the destroy.
  char buffer[3] = {'-', '-', '-'};
  uint32_t size = sizeof buffer;
  EXPECT_EQ(ODB_obj_get_attribute(ctx, 2, 0, buffer, &size), ODB_E_BAD_HANDLE);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(buffer, 3), "---");
  // Both meanings of the call are tried: a value to store, and a null pointer, which deletes the
  // attribute.
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 2, 0, "xyz", 3), ODB_E_BAD_HANDLE);
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 2, 0, nullptr, 0), ODB_E_BAD_HANDLE);
  uint32_t attribute = 0xABCD, data_size = 0xABCD;
  EXPECT_EQ(ODB_obj_attribute_enum(ctx, &attribute, &data_size), ODB_E_BAD_HANDLE);
  EXPECT_EQ(attribute, 0xABCDu);
  EXPECT_EQ(data_size, 0xABCDu);
  EXPECT_EQ(ODB_obj_remove(ctx), ODB_E_BAD_HANDLE);
  // Closing a context needs no file, so it still works on a destroyed database. It comes before
  // ODB_close because it tests the database handle too.
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);

  EXPECT_EQ(read_file(path), other);
  EXPECT_EQ(ODB_close(db), ODB_OK);
  EXPECT_EQ(read_file(path), other);
}

// A file that somebody else has already deleted counts as destroyed: the call returns ODB_OK, not
// a write error.
TEST(Lifecycle, DestroyOfAFileAlreadyGone) {
  scratch_dir dir;
  const std::string path = dir.file("gone.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  // The overload with an error code does not throw, so a platform that refuses the deletion leads
  // to the skip and not to a failed test.
  std::error_code ec;
  fs::remove(path, ec);
  if (ec || file_exists(path)) {
    ODB_close(db);
    GTEST_SKIP() << "this platform does not let an open file be deleted";
  }
  EXPECT_EQ(ODB_destroy(db), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
  EXPECT_TRUE(files_under(dir.path()).empty());
}

namespace {

#ifndef _WIN32
// Destroy where the folder does not let the file be deleted. Returns "" when
// everything went as it should, else what did not. Runs without privileges
// that override file permissions.
std::string destroy_in_locked_folder() {
  // On POSIX systems deleting a file takes write permission on its folder, not on the file. The
  // database is therefore made first, and then the folder is locked while the file itself stays
  // writable.
  scratch_dir dir;
  const std::string folder = dir.file("locked");
  fs::create_directory(folder);
  const std::string path = (fs::path(folder) / "kept.xdb").string();
  odb_database* db = nullptr;
  if (open_db(path, ODB_INIT_CREATE, &db) != ODB_OK) return "create";
  uint32_t id = 0;
  odb_object_ctx* ctx = nullptr;
  if (ODB_obj_new(db, 3, &id, &ctx) != ODB_OK || ODB_obj_close_ctx(ctx) != ODB_OK) return "object";

  // Declared after dir and so destroyed before it: the folder is writable again on every return
  // path by the time the scratch folder's own destructor runs.
  struct restore_permissions {
    std::string folder;
    ~restore_permissions() {
      std::error_code ec;
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    }
  } restore{folder};
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  // Faults are gathered as text because this may run in a forked child, where a failed EXPECT
  // would be recorded in the child's memory and never reach the parent's test result.
  std::string fault;
  if (ODB_destroy(db) != ODB_E_WRITE) fault += " destroy did not report ODB_E_WRITE;";
  if (!file_exists(path)) fault += " file gone;";
  // Destroyed all the same: the file is closed and only ODB_close is left.
  odb_object_ctx* out = kUntouchedCtx;
  if (ODB_obj_import(db, 3, 7, &out) != ODB_E_BAD_HANDLE) fault += " import not refused;";
  if (out != kUntouchedCtx) fault += " import wrote its output;";
  if (ODB_destroy(db) != ODB_E_BAD_HANDLE) fault += " second destroy not refused;";
  if (ODB_close(db) != ODB_OK) fault += " close failed;";
  // The header and the object's own record, as written before the lock: the failed destroy must
  // not have shortened or rewritten the file.
  if (read_file(path) != concat({new_file_header(), record(3, 1, ODB_ATTR_OBJECT, {})})) {
    fault += " file changed;";
  }
  return fault;
}

// Runs scenario without privileges that override file permissions: as it is
// for an ordinary user, in a child that has given up root for root. Returns
// the scenario's result, or "skip" when root cannot be given up.
std::string run_without_privileges(std::string (*scenario)()) {
  // An ordinary user is already bound by file permissions, so no child is needed.
  if (geteuid() != 0) return scenario();
  int channel[2];
  if (pipe(channel) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    // The child only writes and the parent only reads; each closes the end it does not use.
    close(channel[0]);
    std::string result;
    // The group goes first: once the user id is no longer root, the process may not change its
    // group any more. The last test makes sure that root is really gone.
    if (setgid(65534) != 0 || setuid(65534) != 0 || geteuid() == 0) {
      result = "skip";
    } else {
      result = scenario();
    }
    // An empty result means success. It writes 0 bytes, which equals its size, so the child then
    // exits with 0.
    const ssize_t written = write(channel[1], result.data(), result.size());
    // _exit and not exit or return: the child must not go on to run the remaining tests, nor flush
    // output buffers it copied from the parent.
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  // Needed before the loop below: read reports the end of the data only when no write end is open,
  // so with this one left open the parent would wait forever.
  close(channel[1]);
  std::string result;
  char buffer[256];
  ssize_t n;
  // Reads to the end before waiting for the child. The other way round, a child blocked on a full
  // pipe and a parent waiting for its exit would hold each other up.
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  // A child that crashed before writing also leaves an empty result, which would look like
  // success; only the exit status tells the two apart.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child did not finish";
  }
  return result;
}
#endif

// A file without write permission opens read-only, and only so.
std::string open_file_without_write_permission() {
  scratch_dir dir;
  const std::string path = dir.file("protected.xdb");
  write_file(path, small_database());
  // Gives the owner write permission back before dir is destroyed, whichever return is taken.
  struct restore_permissions {
    std::string path;
    ~restore_permissions() {
      std::error_code ec;
      fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
    }
  } restore{path};
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Some users write whatever the permissions say (root, also under Wine).
  if (std::FILE* probe = std::fopen(path.c_str(), "r+b")) {
    std::fclose(probe);
    return "skip";
  }

  std::string fault;
  odb_database* db = kUntouched;
  if (open_db(path, ODB_INIT_READ_ONLY, &db) != ODB_OK) return "read-only open failed";
  odb_object_ctx* ctx = nullptr;
  char buffer[3] = {};
  uint32_t size = sizeof buffer;
  if (ODB_obj_create_ctx(db, 3, 1, 0, &ctx) != ODB_OK) {
    fault += " object not found;";
  } else {
    if (ODB_obj_get_attribute(ctx, 2, 0, buffer, &size) != ODB_OK || std::string(buffer, 3) != "abc") {
      fault += " attribute not read;";
    }
    ODB_obj_close_ctx(ctx);
  }
  if (ODB_close(db) != ODB_OK) fault += " close failed;";
  // Set once for the three opens that follow: each has to fail without writing its handle output,
  // which is tested after the last.
  db = kUntouched;
  if (open_db(path, 0, &db) != ODB_E_OPEN_FAILED) fault += " opened for writing;";
  // Create reports its own code, ODB_E_CREATE_FAILED, where a plain open of the same file gives
  // ODB_E_OPEN_FAILED.
  if (open_db(path, ODB_INIT_CREATE, &db) != ODB_E_CREATE_FAILED) fault += " created;";
  // The read-only flag beside create does not turn the call into a read-only open, which would
  // have succeeded here.
  if (open_db(path, ODB_INIT_CREATE | ODB_INIT_READ_ONLY, &db) != ODB_E_CREATE_FAILED) {
    fault += " created read-only;";
  }
  if (db != kUntouched) fault += " handle written;";
  if (read_file(path) != small_database()) fault += " file changed;";
  return fault;
}

}  // namespace

// On POSIX systems the scenario runs through the child, because root could write the file
// regardless. Windows has no fork, so there the scenario runs directly and its own probe decides
// about the skip.
TEST(Lifecycle, FileWithoutWritePermissionOpensReadOnly) {
#ifdef _WIN32
  const std::string result = open_file_without_write_permission();
#else
  const std::string result = run_without_privileges(open_file_without_write_permission);
#endif
  // The skip is made here because GTEST_SKIP in the child would not reach this process; the word
  // "skip" carries it across.
  if (result == "skip") GTEST_SKIP() << "this user may write a file without write permission";
  EXPECT_EQ(result, "");
}

#ifndef _WIN32
// The expected code is ODB_E_WRITE, and the handle counts as destroyed nevertheless; the
// scenario's text names whatever went differently.
TEST(Lifecycle, DestroyThatCannotDeleteTheFile) {
  const std::string result = run_without_privileges(destroy_in_locked_folder);
  if (result == "skip") GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(result, "");
}
#endif

// ODB_close passes on a failure to close the file's stream as ODB_E_WRITE, but releases the handle
// all the same, so it must not be called a second time.
TEST(Lifecycle, CloseReportsAFailedStreamClose) {
  scratch_dir dir;
  const std::string path = dir.file("close.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  uint32_t id = 0;
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);

  // The plan makes the first stream close fail. It is set up after the object is written, so the
  // steps before it run undisturbed.
  odb::odb_fault_plan plan = fail_nth(odb::odb_fault_kind::close, 1);
  const uint32_t code = run_under(plan, [&] { return ODB_close(db); });
  EXPECT_EQ(code, ODB_E_WRITE);
  EXPECT_EQ(faults_injected(plan, odb::odb_fault_kind::close), 1u);

  // The handle is gone and the file is free: it opens again.
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

// Destroy is judged by whether the file is deleted: a failed stream close before that does not
// change its result.
TEST(Lifecycle, DestroyIgnoresAFailedStreamClose) {
  scratch_dir dir;
  const std::string path = dir.file("close.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  odb::odb_fault_plan plan = fail_nth(odb::odb_fault_kind::close, 1);
  const uint32_t code = run_under(plan, [&] { return ODB_destroy(db); });
  EXPECT_EQ(code, ODB_OK);
  // Without this count the test would also pass if the fault had never struck, since the expected
  // code is plain success.
  EXPECT_EQ(faults_injected(plan, odb::odb_fault_kind::close), 1u);
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

// Every call tests its handle or context first: a null pointer or a block
// that does not begin with the tag is refused before anything else happens.
TEST(Lifecycle, BadHandlesAndContextsAreRefused) {
  struct block_case {
    const char* name;
    bool null;
    uint16_t first_word;
  };
  // The tag is 0x5BFB, so the near misses are 0x5BFA, one less, and 0xFB5B, its two bytes
  // exchanged. The second catches a test made in the wrong byte order.
  const block_case cases[] = {
      {"null", true, 0},          {"zero word", false, 0x0000}, {"tag minus one", false, 0x5BFA},
      {"tag swapped", false, 0xFB5B}, {"all ones", false, 0xFFFF},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lies on the stack, so a call that took it for a real handle and freed it would do harm at
    // once. The alignment lets it stand in for either structure, and all bytes after the first
    // word are zero.
    alignas(16) unsigned char block[512] = {};
    std::memcpy(block, &c.first_word, sizeof c.first_word);
    odb_database* db = c.null ? nullptr : reinterpret_cast<odb_database*>(block);
    odb_object_ctx* ctx = c.null ? nullptr : reinterpret_cast<odb_object_ctx*>(block);

    EXPECT_EQ(ODB_close(db), ODB_E_BAD_HANDLE);
    EXPECT_EQ(ODB_destroy(db), ODB_E_BAD_HANDLE);
    uint32_t id = 0xABCD;
    odb_object_ctx* out = kUntouchedCtx;
    EXPECT_EQ(ODB_obj_new(db, 3, &id, &out), ODB_E_BAD_HANDLE);
    EXPECT_EQ(id, 0xABCDu);
    EXPECT_EQ(out, kUntouchedCtx);
    EXPECT_EQ(ODB_obj_import(db, 3, 1, &out), ODB_E_BAD_HANDLE);
    EXPECT_EQ(out, kUntouchedCtx);
    EXPECT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &out), ODB_E_BAD_HANDLE);
    EXPECT_EQ(out, nullptr);
    void* cursor = nullptr;
    EXPECT_EQ(ODB_obj_enum(db, &cursor, 3, &id), ODB_E_BAD_HANDLE);
    EXPECT_EQ(id, 0xABCDu);

    EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_E_BAD_OBJECT);
    EXPECT_EQ(ODB_obj_remove(ctx), ODB_E_BAD_OBJECT);
    uint32_t size = 4;
    char buffer[4] = {};
    EXPECT_EQ(ODB_obj_get_attribute(ctx, 2, 0, buffer, &size), ODB_E_BAD_OBJECT);
    EXPECT_EQ(ODB_obj_set_attribute(ctx, 2, 0, "abcd", 4), ODB_E_BAD_OBJECT);
    uint32_t attribute = 0, data_size = 0;
    EXPECT_EQ(ODB_obj_attribute_enum(ctx, &attribute, &data_size), ODB_E_BAD_OBJECT);
    // Unlike the calls above, this one is expected to return ODB_OK for each of the five blocks,
    // null included.
    EXPECT_EQ(ODB_obj_change_mode(ctx, 0), ODB_OK);

    // The block was not changed by any of these calls.
    uint16_t word = 0;
    std::memcpy(&word, block, sizeof word);
    // In the null case the calls never saw the block, and its first word is 0 from the start.
    EXPECT_EQ(word, c.null ? 0 : c.first_word);
    // Starts at 2 because the word compared above covers bytes 0 and 1.
    for (std::size_t i = 2; i < sizeof block; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;

    // A context whose database is such a block is refused for its handle.
    odb_object_ctx fake{};
    fake.tag = odb::ODB_BLOCK_TAG;
    fake.database = db;
    fake.object_type = 3;
    fake.object_id = 1;
    EXPECT_EQ(ODB_obj_close_ctx(&fake), ODB_E_BAD_HANDLE);
    EXPECT_EQ(ODB_obj_remove(&fake), ODB_E_BAD_HANDLE);
    EXPECT_EQ(ODB_obj_get_attribute(&fake, 2, 0, buffer, &size), ODB_E_BAD_HANDLE);
    EXPECT_EQ(ODB_obj_set_attribute(&fake, 2, 0, "abcd", 4), ODB_E_BAD_HANDLE);
    EXPECT_EQ(ODB_obj_attribute_enum(&fake, &attribute, &data_size), ODB_E_BAD_HANDLE);
    // A tag still in place shows that neither the refused close nor the refused remove treated the
    // context as finished.
    EXPECT_EQ(fake.tag, odb::ODB_BLOCK_TAG);
  }
}

// Two handles on two files share nothing: each call lands in its own file.
TEST(Lifecycle, TwoHandlesUsedAlternately) {
  scratch_dir dir;
  const std::string path_a = dir.file("a.xdb");
  const std::string path_b = dir.file("b.xdb");
  odb_database* a = nullptr;
  odb_database* b = nullptr;
  int32_t level = 0;
  ASSERT_EQ(open_db(path_a, ODB_INIT_CREATE, &a), ODB_OK);
  // The second handle comes from the wide entry point, so the two kinds of open are also mixed
  // side by side.
  ASSERT_EQ(ODB_init_w(ODB_INIT_CREATE, widen(path_b).c_str(), &level, &b, 0), ODB_OK);

  for (uint32_t round = 1; round <= 4; ++round) {
    for (odb_database* db : {a, b}) {
      const uint8_t mark = db == a ? 0xAA : 0xBB;
      uint32_t id = 0;
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_OK);
      // Each file numbers its own objects: in round 1 both handles give id 1. A counter shared
      // between them would give the second handle 2.
      EXPECT_EQ(id, round);
      const uint8_t value[2] = {mark, static_cast<uint8_t>(round)};
      ASSERT_EQ(ODB_obj_set_attribute(ctx, 2, 0, value, 2), ODB_OK);
      ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    }
    // B gets one extra object of its own type each round.
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_import(b, 9, round, &ctx), ODB_OK);
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  }
  // Interleaved reads of both.
  for (uint32_t id = 1; id <= 4; ++id) {
    // The order is turned round against the writing loop, so a read that used the handle of the
    // call before would return the other file's mark.
    for (odb_database* db : {b, a}) {
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, 3, id, 0, &ctx), ODB_OK);
      uint8_t value[2] = {};
      uint32_t size = sizeof value;
      ASSERT_EQ(ODB_obj_get_attribute(ctx, 2, 0, value, &size), ODB_OK);
      EXPECT_EQ(value[0], db == a ? 0xAA : 0xBB);
      EXPECT_EQ(value[1], id);
      ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    }
  }
  odb_object_ctx* ctx = kUntouchedCtx;
  // Type 9 was imported into the second file only; finding it here would mean a shared index.
  EXPECT_EQ(ODB_obj_create_ctx(a, 9, 1, 0, &ctx), ODB_E_OBJECT_NOT_FOUND);
  // Four rounds of an object and its attribute make 4 * 2 = 8 records; the second file has one
  // more object per round, 4 * 3 = 12.
  EXPECT_EQ(index_size(a), 8u);
  EXPECT_EQ(index_size(b), 12u);
  ASSERT_EQ(ODB_close(a), ODB_OK);
  ASSERT_EQ(ODB_close(b), ODB_OK);

  bytes expected_a = new_file_header();
  bytes expected_b = new_file_header();
  // Builds both images in the order of the writing loop; in the second file the type 9 object
  // follows the attribute of the same round.
  for (uint8_t round = 1; round <= 4; ++round) {
    expected_a = concat({expected_a, record(3, round, ODB_ATTR_OBJECT, {}),
                         record(3, round, 2, {0xAA, round})});
    expected_b = concat({expected_b, record(3, round, ODB_ATTR_OBJECT, {}),
                         record(3, round, 2, {0xBB, round}), record(9, round, ODB_ATTR_OBJECT, {})});
  }
  EXPECT_EQ(read_file(path_a), expected_a);
  EXPECT_EQ(read_file(path_b), expected_b);
}
