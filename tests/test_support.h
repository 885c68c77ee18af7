// SPDX-License-Identifier: MIT
// Shared helpers for the tests: scratch files, file bytes, and hand-built
// database images.
#ifndef XFERDB_TESTS_TEST_SUPPORT_H_
#define XFERDB_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "xferdb/core/fault_injection.h"
#include "xferdb/index/record_index.h"
#include "xferdb/xferdb.h"

namespace odb_test {

using bytes = std::vector<uint8_t>;

// A fresh, empty folder for one test, removed with everything in it when the
// object goes away. path() ends without a separator.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  // path() + separator + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& content);
bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);

// The 148 bytes of a new file header.
bytes new_file_header();
// A record header (22 bytes) with the given fields, little-endian.
bytes record_header(uint32_t object_type, uint32_t object_id, uint32_t attribute_id,
                    uint32_t data_size, uint16_t flags = 0, uint16_t header_size = 22,
                    uint16_t tag = 0x5BFB);
// A whole record: its header then the data.
bytes record(uint32_t object_type, uint32_t object_id, uint32_t attribute_id,
             const bytes& data, uint16_t flags = 0);
bytes concat(std::initializer_list<bytes> parts);

void put_u16(bytes& b, std::size_t offset, uint16_t v);
void put_u32(bytes& b, std::size_t offset, uint32_t v);
uint16_t get_u16(const bytes& b, std::size_t offset);
uint32_t get_u32(const bytes& b, std::size_t offset);

// A database handle that is closed when the test leaves, also early.
class handle {
 public:
  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (db_ != nullptr) ODB_close(db_);
  }
  uint32_t open(const std::string& path, uint32_t flags);
  uint32_t close() {
    odb_database* db = db_;
    db_ = nullptr;
    return ODB_close(db);
  }
  odb_database* get() const { return db_; }
  operator odb_database*() const { return db_; }
  odb_database* operator->() const { return db_; }

 private:
  odb_database* db_ = nullptr;
};

// ODB_init with a plain path and flags; returns the code, the handle through db.
uint32_t open_db(const std::string& path, uint32_t flags, odb_database** db);

// The path in UTF-16, as ODB_init_w takes it.
std::basic_string<odb_wchar> widen(const std::string& utf8);

// The full path of the running test executable.
std::string executable_path();

// Points the library's fault seam at plan while the object lives, and back to
// none when it goes (also when an assertion leaves the test early).
class fault_plan_scope {
 public:
  explicit fault_plan_scope(odb::odb_fault_plan& plan) { odb::odb_active_fault_plan = &plan; }
  ~fault_plan_scope() { odb::odb_active_fault_plan = nullptr; }
  fault_plan_scope(const fault_plan_scope&) = delete;
  fault_plan_scope& operator=(const fault_plan_scope&) = delete;
};

// Fault-plan drivers. A test makes one chosen operation fail during a call,
// or fails every operation of a kind in turn until the call gets through.

// "alloc", "write", ...: the kind's name, for messages.
const char* fault_kind_name(odb::odb_fault_kind kind);

// A plan in which the nth operation of the kind from now fails (n = 1: the
// next one); its other fields can be set before it is used.
odb::odb_fault_plan fail_nth(odb::odb_fault_kind kind, uint64_t n);

// What the seam counted under a plan: operations of the kind seen, and
// failures of the kind injected.
inline uint64_t fault_seen(const odb::odb_fault_plan& plan, odb::odb_fault_kind kind) {
  return plan.seen[static_cast<unsigned>(kind)];
}
inline uint64_t faults_injected(const odb::odb_fault_plan& plan, odb::odb_fault_kind kind) {
  return plan.injected[static_cast<unsigned>(kind)];
}

// Runs call() with the seam on plan, then off again, and returns what call()
// returned.
template <class Call>
decltype(auto) run_under(odb::odb_fault_plan& plan, Call&& call) {
  fault_plan_scope scope(plan);
  return call();
}

// Fails each operation of a kind in turn. For n = 1, 2, ... it calls
// attempt(n, plan) with a fresh fail_nth(kind, n) plan; the attempt sets up,
// may set the plan's other fields, runs the faulted part under the plan
// (run_under) and checks what it finds. The turns end with the first attempt
// whose fault did not fire: the call got through without meeting an nth
// operation. When `limit` attempts all met their fault, that is a fatal
// failure (the call keeps meeting new operations); a fatal failure inside an
// attempt ends the turns as well. Returns how many attempts met their fault.
template <class Attempt>
uint64_t fail_each_in_turn(odb::odb_fault_kind kind, uint64_t limit, Attempt&& attempt) {
  for (uint64_t n = 1;; ++n) {
    odb::odb_fault_plan plan = fail_nth(kind, n);
    {
      SCOPED_TRACE(std::string(fault_kind_name(kind)) + " " + std::to_string(n) + " fails");
      attempt(n, plan);
    }
    if (::testing::Test::HasFatalFailure()) return n - 1;
    if (faults_injected(plan, kind) == 0) return n - 1;
    if (n == limit) {
      [&] {
        FAIL() << "the " << fault_kind_name(kind) << " faults still fire after " << limit
               << " turns: the call keeps meeting new operations";
      }();
      return n;
    }
  }
}

// The separator of the platform's paths: '\\' on Windows, '/' elsewhere.
char native_separator();

// The folder of the running executable: executable_path() cut after its last
// native separator, which stays.
std::string executable_folder();

// UTF-16 text as UTF-8 (the reverse of widen); unpaired surrogates are
// written as the three bytes of their value.
std::string narrow(const std::basic_string<odb_wchar>& utf16);

// File system access by UTF-16 path, for names that the 8-bit code page of
// the platform may not hold.
bool make_directories_w(const std::basic_string<odb_wchar>& path);
bool file_exists_w(const std::basic_string<odb_wchar>& path);
bool remove_file_w(const std::basic_string<odb_wchar>& path);

// Every entry below root that is not a directory, as UTF-8 paths relative to
// root, sorted.
std::vector<std::string> files_under(const std::string& root);

// The index of an open handle, compared with its file.
//
// A file's records as a reader walks them, from the file header's
// header_size to the end: the 22-byte header of each, its record offset and
// its data offset. The walk stops at the first header that is cut short,
// lacks the tag or does not move forward; `complete` tells whether it reached
// the end of the image exactly.
struct file_walk {
  std::vector<odb::odb_record_entry> records;  // file order; sequence is 0
  bool complete = false;
};
file_walk walk_records(const bytes& image);

// The entries of the handle's index in list order, head first.
std::vector<odb::odb_record_entry> index_entries(odb_database* db);

// Where an object's slot says its live records are, as sequences: a run's
// first and last, or a group's sequences (none: no live record).
struct slot_shape {
  bool group = false;
  std::vector<uint32_t> sequences;
  bool operator==(const slot_shape&) const = default;
};
slot_shape shape_of(odb_database* db, uint32_t type, uint32_t id);
// The live records of every object by one walk of the index: their
// sequences, ascending, by (type, id).
std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> live_sequences(odb_database* db);
// Whether the object's slot names its live records (`sequences`, ascending)
// exactly: none for an object without any; a run no longer than 16 entries
// whose first and last entries are live records of the object, which holds
// them all; or a group of exactly those sequences. Empty when it does, else
// what differs.
std::string object_slot_problem(odb_database* db, uint32_t type, uint32_t id,
                                const std::vector<uint32_t>& sequences);
// The same for every object with a live record.
std::string object_slots_problem(odb_database* db);


// The header copy and the offsets of an entry, for failure messages.
std::string describe(const odb::odb_record_entry& entry);
// True when the header copies and the offsets agree (sequence is not compared).
bool same_record(const odb::odb_record_entry& a, const odb::odb_record_entry& b);

// Two index snapshots hold the same records in the same order (non-fatal
// failures name the first difference).
void expect_same_index(const std::vector<odb::odb_record_entry>& actual,
                       const std::vector<odb::odb_record_entry>& expected);

// Hands the handle's buffered writes to the file, then checks that the file
// at path holds exactly one record per index entry, in the reverse of list
// order, each with the entry's offsets and header copy, and nothing else (non-
// fatal failures). The handle stays open and usable.
void expect_index_matches_file(odb_database* db, const std::string& path);

// Contexts that every call taking one must refuse before it looks at any
// other argument, made from a real one: null, a zero-filled block and a wrong
// tag (ODB_E_BAD_OBJECT), no database and a database block that is not a
// handle (ODB_E_BAD_HANDLE). The blocks live as long as this object.
class spoiled_contexts {
 public:
  struct spoiled {
    const char* what;
    odb_object_ctx* context;
    uint32_t code;
  };
  explicit spoiled_contexts(const odb_object_ctx* real);
  spoiled_contexts(const spoiled_contexts&) = delete;
  spoiled_contexts& operator=(const spoiled_contexts&) = delete;
  ~spoiled_contexts();
  const std::vector<spoiled>& cases() const { return cases_; }

 private:
  odb_object_ctx* untagged_;
  odb_object_ctx* wrong_tag_;
  odb_object_ctx* no_database_;
  odb_object_ctx* untagged_database_;
  std::vector<unsigned char> not_a_handle_;
  std::vector<spoiled> cases_;
};

// A database made in a scratch folder of its own, and the contexts opened
// through the session. close() closes every context, then the database; the
// destructor does the same, so a test that stops early leaves nothing open.
class db_session {
 public:
  db_session();  // creates session.xdb in the scratch folder
  ~db_session();
  db_session(const db_session&) = delete;
  db_session& operator=(const db_session&) = delete;

  odb_database* db() const { return db_; }
  const std::string& path() const { return path_; }
  const scratch_dir& dir() const { return dir_; }

  // ODB_obj_new, ODB_obj_import and ODB_obj_create_ctx; the context is kept
  // and closed by close(). A failed call is a test failure and gives null.
  odb_object_ctx* make(uint32_t object_type, uint32_t* object_id = nullptr);
  odb_object_ctx* import(uint32_t object_type, uint32_t object_id);
  odb_object_ctx* context(uint32_t object_type, uint32_t object_id);
  // Closes a context early; close() then leaves it alone.
  void close_context(odb_object_ctx* context);

  void close();
  // close(), then ODB_init of the same file with these flags.
  void reopen(uint32_t flags = 0);
  // close(), then the bytes of the file.
  bytes closed_image();

 private:
  scratch_dir dir_;
  std::string path_;
  odb_database* db_ = nullptr;
  std::vector<odb_object_ctx*> contexts_;
};

// The ids ODB_obj_enum lists for the type, from a reset cursor to
// ODB_E_NO_MORE. Any other result, or a walk that does not end, is a test
// failure.
std::vector<uint32_t> object_walk(odb_database* db, uint32_t object_type);

// One item of an attribute walk: the attribute id and the size reported.
using attribute_item = std::pair<uint32_t, uint32_t>;
// The rest of the context's attribute walk, from its cursor to
// ODB_E_NO_MORE (the whole walk for a context that is not mid-walk). Any
// other result, or a walk that does not end, is a test failure.
std::vector<attribute_item> attribute_walk(odb_object_ctx* context);

}  // namespace odb_test

#endif  // XFERDB_TESTS_TEST_SUPPORT_H_
