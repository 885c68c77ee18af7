// SPDX-License-Identifier: MIT
// What a successful ODB_close keeps when the machine loses power, and what a
// power loss in the middle of a session leaves.
//
// A file observer under the platform layer records every write, cut and sync
// that reaches the database file. The first group checks when the close
// syncs: after its last write, the folder of a file the handle created too,
// never for read-only handles, handles that wrote nothing, ODB_INIT_NO_SYNC,
// ODB_destroy or the flush at exit; a failed sync is reported.
//
// The simulation runs workloads of two sessions (the second rewrites the
// first one's records) and rebuilds, from the log, the files a power loss
// could leave: every prefix of the operations, the operation in flight torn
// at 512-byte sectors, and, for the operations since the last sync, random
// subsets applied in random order (a disk writes its cache back in any
// order), each write perhaps torn. An image taken once a close returned must
// be that close's file byte for byte; any other must open, or be made to open
// by `xferdb salvage`, and hold every record the session in progress never
// wrote with its bytes. XFERDB_POWER_LOSS_SEED=N repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_set>
#include <vector>

#include "test_support.h"
#include "xferdb/platform/platform.h"
#include "xferdb/store/open_handles.h"
#include "xferdb/xferdb.h"
#ifdef XFERDB_TOOL_PATH
#include "tool_process.h"
#endif

namespace {

using odb_test::bytes;
using odb_test::handle;
using odb_test::read_file;
using odb_test::scratch_dir;
using odb_test::write_file;

// --- The recording file layer -------------------------------------------------

struct file_op {
  enum class kind { create, write, cut, sync, name_sync };
  explicit file_op(kind what, int64_t offset = 0, bytes data = {})
      : what(what), offset(offset), data(std::move(data)) {}
  kind what;
  int64_t offset;  // write: where it begins; cut: the new length
  bytes data;      // write: the bytes that reached the file
};

// Records what reaches one file, and counts syncs of any file, while it is
// the active observer.
class file_log {
 public:
  explicit file_log(const std::string& path) : path_(odb_test::widen(path)) {
    observer_.context = this;
    observer_.opened = [](void* c, odb::odb_file file, const char16_t* p, odb::odb_file_access a) {
      static_cast<file_log*>(c)->opened(file, p, a);
    };
    observer_.wrote = [](void* c, odb::odb_file file, int64_t offset, const void* data, int64_t n) {
      static_cast<file_log*>(c)->wrote(file, offset, data, n);
    };
    observer_.cut = [](void* c, odb::odb_file file, int64_t length) {
      static_cast<file_log*>(c)->cut(file, length);
    };
    observer_.synced = [](void* c, odb::odb_file file) { static_cast<file_log*>(c)->synced(file); };
    observer_.folder_synced = [](void* c, const char16_t* p) {
      static_cast<file_log*>(c)->folder_synced(p);
    };
    observer_.closing = [](void* c, odb::odb_file file) { static_cast<file_log*>(c)->closing(file); };
    odb::odb_active_file_observer = &observer_;
  }
  ~file_log() { odb::odb_active_file_observer = nullptr; }
  file_log(const file_log&) = delete;
  file_log& operator=(const file_log&) = delete;

  void opened(odb::odb_file file, const char16_t* path, odb::odb_file_access access) {
    if (!is_watched_path(path)) return;
    files_.push_back(file);
    if (access == odb::odb_file_access::create) ops.emplace_back(file_op::kind::create);
  }
  void wrote(odb::odb_file file, int64_t offset, const void* data, int64_t written) {
    ++writes_anywhere;
    if (!is_watched(file)) return;
    const auto* from = static_cast<const uint8_t*>(data);
    ops.emplace_back(file_op::kind::write, offset, bytes(from, from + written));
  }
  void cut(odb::odb_file file, int64_t length) {
    if (is_watched(file)) ops.emplace_back(file_op::kind::cut, length);
  }
  void synced(odb::odb_file file) {
    ++syncs_anywhere;
    if (is_watched(file)) ops.emplace_back(file_op::kind::sync);
  }
  void folder_synced(const char16_t* path) {
    ++folder_syncs_anywhere;
    if (is_watched_path(path)) ops.emplace_back(file_op::kind::name_sync);
  }
  void closing(odb::odb_file file) {
    files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
  }

  std::size_t count(file_op::kind what) const {
    return static_cast<std::size_t>(
        std::count_if(ops.begin(), ops.end(), [&](const file_op& op) { return op.what == what; }));
  }
  // Index of the last operation of a kind, or -1.
  long last(file_op::kind what) const {
    for (std::size_t i = ops.size(); i-- > 0;) {
      if (ops[i].what == what) return static_cast<long>(i);
    }
    return -1;
  }

  std::vector<file_op> ops;
  uint64_t writes_anywhere = 0;
  uint64_t syncs_anywhere = 0;
  uint64_t folder_syncs_anywhere = 0;

 private:
  bool is_watched_path(const char16_t* path) const {
    std::size_t i = 0;
    for (; path[i] != 0; ++i) {
      if (i >= path_.size() || static_cast<uint16_t>(path[i]) != static_cast<uint16_t>(path_[i])) {
        return false;
      }
    }
    return i == path_.size();
  }
  bool is_watched(odb::odb_file file) const {
    return std::find(files_.begin(), files_.end(), file) != files_.end();
  }

  odb::odb_file_observer observer_{};
  std::basic_string<odb_wchar> path_;
  std::vector<odb::odb_file> files_;
};

// Sets an attribute through a fresh context of an existing object.
uint32_t set_value(odb_database* db, uint32_t type, uint32_t id, uint32_t attribute,
                   const bytes& value) {
  odb_object_ctx* ctx = nullptr;
  uint32_t rc = ODB_obj_create_ctx(db, type, id, 0, &ctx);
  if (rc != ODB_OK) return rc;
  rc = ODB_obj_set_attribute(ctx, attribute, 0, value.data(), static_cast<uint32_t>(value.size()));
  ODB_obj_close_ctx(ctx);
  return rc;
}

// Object 1 of the type, with one attribute.
uint32_t new_object_with(odb_database* db, uint32_t type, uint32_t attribute, const bytes& value) {
  odb_object_ctx* ctx = nullptr;
  uint32_t rc = ODB_obj_import(db, type, 1, &ctx);
  if (rc != ODB_OK) return rc;
  rc = ODB_obj_set_attribute(ctx, attribute, 0, value.data(), static_cast<uint32_t>(value.size()));
  ODB_obj_close_ctx(ctx);
  return rc;
}

uint32_t get_value(odb_database* db, uint32_t type, uint32_t id, uint32_t attribute, bytes& out) {
  odb_object_ctx* ctx = nullptr;
  uint32_t rc = ODB_obj_create_ctx(db, type, id, 0, &ctx);
  if (rc != ODB_OK) return rc;
  uint32_t size = 0;
  rc = ODB_obj_get_attribute(ctx, attribute, 0, nullptr, &size);
  if (rc == ODB_OK) {
    out.assign(size, 0);
    rc = ODB_obj_get_attribute(ctx, attribute, 0, out.data(), &size);
  }
  ODB_obj_close_ctx(ctx);
  return rc;
}

// --- When the close syncs ----------------------------------------------------

struct close_case {
  const char* name;
  bool creates;       // ODB_INIT_CREATE, else an existing file is opened
  uint32_t flags;     // more flags of ODB_init
  bool writes;        // sets an attribute before the close
  uint64_t syncs;     // file syncs expected: the created file's header, the close
  uint64_t folder_syncs;
};

TEST(DurableClose, SyncsAfterTheLastWriteOnlyWhenTheHandleWrote) {
  const close_case cases[] = {
      {"created and written", true, 0, true, 2, 1},
      {"created, nothing more written", true, 0, false, 2, 1},
      {"opened and written", false, 0, true, 1, 0},
      {"opened, nothing written", false, 0, false, 0, 0},
      {"opened read-only", false, ODB_INIT_READ_ONLY, false, 0, 0},
      {"created with ODB_INIT_NO_SYNC", true, ODB_INIT_NO_SYNC, true, 0, 0},
      {"opened with ODB_INIT_NO_SYNC and written", false, ODB_INIT_NO_SYNC, true, 0, 0},
  };
  for (const close_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string path = dir.file("close.xdb");
    if (!c.creates) {
      handle first;
      ASSERT_EQ(first.open(path, ODB_INIT_CREATE), ODB_OK);
      ASSERT_EQ(new_object_with(first, 1, 1, bytes(40, 0x11)), ODB_OK);
      ASSERT_EQ(first.close(), ODB_OK);
    }
    file_log log(path);
    handle db;
    ASSERT_EQ(db.open(path, (c.creates ? ODB_INIT_CREATE : 0u) | c.flags), ODB_OK);
    if (c.writes) {
      ASSERT_EQ(new_object_with(db, 2, 5, bytes(300, 0x22)), ODB_OK);
      // Pending until the close, so that the close's own flush comes first.
      ASSERT_EQ(log.count(file_op::kind::write), c.creates ? 1u : 0u);
    }
    bytes value;
    if (!c.creates) {
      EXPECT_EQ(get_value(db, 1, 1, 1, value), ODB_OK);
    }
    EXPECT_EQ(db.close(), ODB_OK);
    EXPECT_EQ(log.count(file_op::kind::sync), c.syncs);
    EXPECT_EQ(log.count(file_op::kind::name_sync), c.folder_syncs);
    EXPECT_EQ(log.syncs_anywhere, c.syncs);
    EXPECT_EQ(log.folder_syncs_anywhere, c.folder_syncs);
    if (c.syncs > 0) {
      EXPECT_GT(log.last(file_op::kind::sync), log.last(file_op::kind::write))
          << "the sync came before a write of the close";
    }
    if (c.creates && c.syncs > 0) {
      // The header is synced before ODB_init returns, before any record.
      ASSERT_GE(log.ops.size(), 3u);
      EXPECT_EQ(log.ops[1].what, file_op::kind::write);
      EXPECT_EQ(log.ops[1].offset, 0);
      EXPECT_EQ(log.ops[2].what, file_op::kind::sync);
    }
    if (c.folder_syncs > 0) {
      EXPECT_GT(log.last(file_op::kind::name_sync), log.last(file_op::kind::write));
    }
  }
}

TEST(DurableClose, AFailedSyncIsReportedAndTheHandleReleased) {
  // The syncs of the close: 1 the file's, 2 the folder's of a created file.
  struct failing_sync {
    const char* name;
    bool creates;
    uint64_t n;
  };
  const failing_sync cases[] = {
      {"the file's sync of an opened file", false, 1},
      {"the file's sync of a created file", true, 1},
      {"the folder's sync of a created file", true, 2},
  };
  for (const failing_sync& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string path = dir.file("sync.xdb");
    if (!c.creates) {
      handle first;
      ASSERT_EQ(first.open(path, ODB_INIT_CREATE), ODB_OK);
      ASSERT_EQ(first.close(), ODB_OK);
    }
    odb_database* db = nullptr;
    ASSERT_EQ(odb_test::open_db(path, c.creates ? ODB_INIT_CREATE : 0u, &db), ODB_OK);
    ASSERT_EQ(new_object_with(db, 3, 7, bytes(64, 0x33)), ODB_OK);
    odb::odb_fault_plan plan = odb_test::fail_nth(odb::odb_fault_kind::sync, c.n);
    EXPECT_EQ(odb_test::run_under(plan, [&] { return ODB_close(db); }), ODB_E_WRITE);
    EXPECT_EQ(odb_test::faults_injected(plan, odb::odb_fault_kind::sync), 1u);
    // The handle is gone, the file free, and the bytes reached it all the same.
    handle again;
    ASSERT_EQ(again.open(path, 0), ODB_OK);
    bytes value;
    EXPECT_EQ(get_value(again, 3, 1, 7, value), ODB_OK);
    EXPECT_EQ(value, bytes(64, 0x33));
    EXPECT_EQ(again.close(), ODB_OK);
  }
}

TEST(DurableClose, DestroyAndTheFlushAtExitDoNotSync) {
  scratch_dir dir;
  const std::string destroyed = dir.file("destroyed.xdb");
  {
    file_log log(destroyed);
    odb_database* db = nullptr;
    ASSERT_EQ(odb_test::open_db(destroyed, ODB_INIT_CREATE, &db), ODB_OK);
    EXPECT_EQ(log.syncs_anywhere, 1u);  // the header's
    ASSERT_EQ(new_object_with(db, 1, 1, bytes(100, 1)), ODB_OK);
    EXPECT_EQ(ODB_destroy(db), ODB_OK);
    EXPECT_EQ(ODB_close(db), ODB_OK);
    EXPECT_EQ(log.syncs_anywhere + log.folder_syncs_anywhere, 1u);
  }
  // The flush at exit writes what is pending as the close would, unsynced;
  // the handle stays usable and its close then syncs.
  const std::string flushed = dir.file("flushed.xdb");
  file_log log(flushed);
  handle db;
  ASSERT_EQ(db.open(flushed, ODB_INIT_CREATE), ODB_OK);
  ASSERT_EQ(new_object_with(db, 1, 1, bytes(100, 2)), ODB_OK);
  const std::size_t writes_before = log.count(file_op::kind::write);
  odb::odb_flush_open_handles_at_exit(false);
  EXPECT_GT(log.count(file_op::kind::write), writes_before) << "the flush at exit wrote nothing";
  EXPECT_EQ(log.syncs_anywhere + log.folder_syncs_anywhere, 1u);  // the header's
  EXPECT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(log.count(file_op::kind::sync), 2u);  // the header's, the close's
}

TEST(DurableClose, AFailedSyncOfTheNewHeaderFailsTheCreation) {
  scratch_dir dir;
  const std::string path = dir.file("header.xdb");
  odb_database* db = nullptr;
  odb::odb_fault_plan plan = odb_test::fail_nth(odb::odb_fault_kind::sync, 1);
  EXPECT_EQ(odb_test::run_under(plan, [&] { return odb_test::open_db(path, ODB_INIT_CREATE, &db); }),
            ODB_E_CREATE_FAILED);
  EXPECT_EQ(db, nullptr);
  // With ODB_INIT_NO_SYNC nothing is synced, so nothing fails.
  plan = odb_test::fail_nth(odb::odb_fault_kind::sync, 1);
  EXPECT_EQ(odb_test::run_under(plan, [&] {
              return odb_test::open_db(path, ODB_INIT_CREATE | ODB_INIT_NO_SYNC, &db);
            }),
            ODB_OK);
  EXPECT_EQ(odb_test::fault_seen(plan, odb::odb_fault_kind::sync), 0u);
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

// --- The simulation -----------------------------------------------------------

using record_key = std::tuple<uint32_t, uint32_t, uint32_t>;  // type, id, attribute
using contents = std::map<record_key, bytes>;                  // an object's own record: empty

// Deterministic bytes of a value, different per key and version.
bytes value_bytes(uint32_t size, uint32_t salt) {
  bytes b(size);
  uint32_t x = salt * 2654435761u + 0x51ED27u;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// One session of a workload: what the file held before it, the keys it
// wrote (set, deleted, removed), what it left, and where it lies in the log.
struct session {
  contents before;
  contents after;
  std::set<record_key> touched;
  std::size_t first_op = 0;  // ops before its ODB_init
  std::size_t opened_op = 0; // ops when its ODB_init had returned
  std::size_t end_op = 0;    // ops when its ODB_close had returned
  bytes closed_file;         // the file once its close returned
  bool creates = false;
  uint64_t writes = 0;  // attribute and object writes it made
};

// Drives one session's calls, mirroring them in a model of the contents.
class session_driver {
 public:
  session_driver(odb_database* db, session& s) : db_(db), s_(s), model_(s.before) {}

  void add_object(uint32_t type, uint32_t& id) {
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_new(db_, type, &id, &ctx), ODB_OK);
    ODB_obj_close_ctx(ctx);
    note({type, id, ODB_ATTR_OBJECT}, bytes{});
  }
  void set(uint32_t type, uint32_t id, uint32_t attribute, uint32_t size, uint32_t salt) {
    const bytes value = value_bytes(size, salt);
    ASSERT_EQ(set_value(db_, type, id, attribute, value), ODB_OK);
    note({type, id, attribute}, value);
  }
  void remove_attribute(uint32_t type, uint32_t id, uint32_t attribute) {
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db_, type, id, 0, &ctx), ODB_OK);
    EXPECT_EQ(ODB_obj_set_attribute(ctx, attribute, 0, nullptr, 0), ODB_OK);
    ODB_obj_close_ctx(ctx);
    note({type, id, attribute}, std::nullopt);
  }
  void remove_object(uint32_t type, uint32_t id) {
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db_, type, id, 0, &ctx), ODB_OK);
    EXPECT_EQ(ODB_obj_remove(ctx), ODB_OK);
    ODB_obj_close_ctx(ctx);
    for (auto it = model_.lower_bound({type, id, 0}); it != model_.end();) {
      if (std::get<0>(it->first) != type || std::get<1>(it->first) != id) break;
      s_.touched.insert(it->first);
      it = model_.erase(it);
    }
    ++s_.writes;
  }
  // The ids of the objects of a type that the model holds.
  std::vector<uint32_t> objects(uint32_t type) const {
    std::vector<uint32_t> ids;
    for (const auto& [key, value] : model_) {
      if (std::get<0>(key) == type && std::get<2>(key) == ODB_ATTR_OBJECT) {
        ids.push_back(std::get<1>(key));
      }
    }
    return ids;
  }
  const contents& model() const { return model_; }

 private:
  void note(const record_key& key, const std::optional<bytes>& value) {
    s_.touched.insert(key);
    ++s_.writes;
    if (value) {
      model_[key] = *value;
    } else {
      model_.erase(key);
    }
  }

  odb_database* db_;
  session& s_;
  contents model_;
};

// Workload shapes: how many objects the first session builds (a bulk one
// passes the stream's buffer, so that flushes come in the middle).
struct workload_shape {
  const char* name;
  uint32_t objects;
  uint32_t large_value;  // a value that goes to the file directly
};

// The first session: a build with updates in place, resizes, removals, slot
// reuse and large values.
void first_session(session_driver& d, const workload_shape& shape) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < shape.objects; ++i) {
    uint32_t id = 0;
    d.add_object(1, id);
    for (uint32_t a = 1; a <= 4; ++a) d.set(1, id, a, 8 + (i * 7 + a * 13) % 120, i * 8 + a);
    ids.push_back(id);
    if (i == shape.objects / 2) {
      uint32_t big = 0;
      d.add_object(2, big);
      d.set(2, big, 1, shape.large_value, 9001);
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const uint32_t id = ids[i];
    if (i % 5 == 0) d.set(1, id, 1, 8 + (i * 7 + 13) % 120, 50000 + i);  // same size: in place
    if (i % 7 == 0) d.set(1, id, 2, 200 + i % 50, 60000 + i);             // resized
    if (i % 11 == 0) {
      d.remove_attribute(1, id, 3);
      // The same size again under another id: the freed slot is reused.
      d.set(1, id, 9, 8 + (i * 7 + 3 * 13) % 120, 70000 + i);
    }
  }
  for (std::size_t i = 0; i < ids.size(); i += 13) d.remove_object(1, ids[i]);
  uint32_t big = 0;
  d.add_object(2, big);
  d.set(2, big, 1, shape.large_value + 4096, 9002);
}

// The second session rewrites the first one's records.
void second_session(session_driver& d, const workload_shape& shape) {
  const std::vector<uint32_t> ids = d.objects(1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const uint32_t id = ids[i];
    const record_key key{1, id, 1};
    const auto it = d.model().find(key);
    if (i % 2 == 0 && it != d.model().end()) {
      d.set(1, id, 1, static_cast<uint32_t>(it->second.size()), 80000 + i);  // in place
    }
    if (i % 3 == 0) d.set(1, id, 4, 20 + i % 300, 90000 + i);  // resized
    if (i % 17 == 0) d.remove_object(1, id);
  }
  const std::vector<uint32_t> large = d.objects(2);
  if (!large.empty()) {
    // The same size in place, which goes to the file directly.
    const auto it = d.model().find({2, large.front(), 1});
    if (it != d.model().end()) {
      d.set(2, large.front(), 1, static_cast<uint32_t>(it->second.size()), 9100);
    }
  }
  for (uint32_t i = 0; i < shape.objects / 8; ++i) {
    uint32_t id = 0;
    d.add_object(3, id);
    d.set(3, id, 1, 30 + i % 90, 100000 + i);
  }
}

// A file a power loss may leave: none (the name did not reach the disk), or
// its bytes.
using image = std::optional<bytes>;

void apply_op(image& file, const file_op& op) {
  switch (op.what) {
    case file_op::kind::create:
      file = bytes{};
      break;
    case file_op::kind::write: {
      if (!file) file = bytes{};  // never happens: the log begins with the create
      const std::size_t end = static_cast<std::size_t>(op.offset) + op.data.size();
      if (file->size() < end) file->resize(end, 0);
      std::copy(op.data.begin(), op.data.end(), file->begin() + op.offset);
      break;
    }
    case file_op::kind::cut:
      if (file) file->resize(static_cast<std::size_t>(op.offset), 0);
      break;
    case file_op::kind::sync:
    case file_op::kind::name_sync:
      break;
  }
}

constexpr int64_t kSector = 512;

// The write's pieces, one per 512-byte sector of the file it touches.
struct sector_piece {
  int64_t offset;
  std::size_t from, count;  // in the write's data
};
std::vector<sector_piece> sectors_of(const file_op& op) {
  std::vector<sector_piece> pieces;
  const int64_t end = op.offset + static_cast<int64_t>(op.data.size());
  for (int64_t at = op.offset; at < end;) {
    const int64_t next = std::min(end, (at / kSector + 1) * kSector);
    pieces.push_back({at, static_cast<std::size_t>(at - op.offset), static_cast<std::size_t>(next - at)});
    at = next;
  }
  return pieces;
}

// Applies the chosen sectors of a write (bit i of `chosen` for sector i).
void apply_sectors(image& file, const file_op& op, const std::vector<bool>& chosen) {
  const std::vector<sector_piece> pieces = sectors_of(op);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!chosen[i]) continue;
    const file_op part(file_op::kind::write, pieces[i].offset,
                       bytes(op.data.begin() + pieces[i].from,
                             op.data.begin() + pieces[i].from + pieces[i].count));
    apply_op(file, part);
  }
}

struct simulation_figures {
  uint64_t images = 0;          // built and checked
  uint64_t distinct = 0;        // of which not seen before
  uint64_t after_close = 0;     // taken once a close had returned
  uint64_t opened = 0;          // ODB_init opened them
  uint64_t salvaged = 0;        // salvage made them open
  uint64_t no_database_yet = 0; // the creating session's file without its header
  uint64_t own_writes = 0;      // the session's last writes per key, summed
  uint64_t own_survived = 0;    // of which the image holds whole
  uint64_t hidden = 0;           // images where a torn header hides an untouched record
  uint64_t failures = 0;
};

class power_loss_simulation {
 public:
  power_loss_simulation(const std::vector<file_op>& ops, const std::vector<session>& sessions,
                        const scratch_dir& dir, uint64_t seed,
                        std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::duration budget)
      : ops_(ops), sessions_(sessions), dir_(dir), random_(seed),
        ordered_deadline_(start + budget / 2), deadline_(start + budget) {}

  // Whether the time given to the simulation is up (for the prefixes and the
  // torn writes, half of it, so that the reordered samples have the rest);
  // what was not checked by then is left out, and the figures say how many
  // images were.
  bool out_of_time(bool ordered = false) const {
    return std::chrono::steady_clock::now() >= (ordered ? ordered_deadline_ : deadline_);
  }

  // 1. Every prefix, cut at each operation boundary (in a log of more than
  // kBoundaries operations per session: evenly spread ones, and every one
  // next to a sync or the end of a session).
  void prefixes() {
    for (std::size_t s = 0; s < sessions_.size(); ++s) {
      const session& ss = sessions_[s];
      const std::size_t stride = std::max<std::size_t>(1, (ss.end_op - ss.first_op) / kBoundaries);
      image file;
      for (std::size_t i = 0; i < ss.first_op; ++i) apply_op(file, ops_[i]);
      for (std::size_t k = ss.first_op; k <= ss.end_op && !out_of_time(true); ++k) {
        if ((k - ss.first_op) % stride == 0 || near_a_sync(k) || ss.end_op - k < 3) {
          check(s, k, file, "prefix of " + std::to_string(k) + " operations");
        }
        if (k < ss.end_op) apply_op(file, ops_[k]);
      }
    }
  }

  // 2. The operation in flight torn at sectors: every subset for a write of
  // up to 8 sectors, else each single sector missing from it, each single
  // sector alone, and random subsets.
  void torn_in_flight() {
    for (std::size_t s = 0; s < sessions_.size(); ++s) {
      image file;
      for (std::size_t i = 0; i < sessions_[s].first_op; ++i) apply_op(file, ops_[i]);
      const session& ss = sessions_[s];
      const std::size_t stride = std::max<std::size_t>(1, (ss.end_op - ss.first_op) / kTornWrites);
      for (std::size_t k = ss.first_op; k < ss.end_op && !out_of_time(true); ++k) {
        const file_op& op = ops_[k];
        if (op.what == file_op::kind::write && ((k - ss.first_op) % stride == 0 || near_a_sync(k))) {
          const std::size_t n = sectors_of(op).size();
          std::vector<std::vector<bool>> subsets;
          if (n <= 6) {
            for (uint32_t mask = 0; mask + 1 < (1u << n); ++mask) {
              std::vector<bool> chosen(n);
              for (std::size_t i = 0; i < n; ++i) chosen[i] = (mask >> i & 1) != 0;
              subsets.push_back(chosen);
            }
          } else {
            const std::size_t step = std::max<std::size_t>(1, n / 12);
            for (std::size_t i = 0; i < n; i += step) {
              std::vector<bool> all_but(n, true), alone(n, false);
              all_but[i] = false;
              alone[i] = true;
              subsets.push_back(all_but);
              subsets.push_back(alone);
            }
            for (int r = 0; r < 8; ++r) {
              std::vector<bool> chosen(n);
              for (std::size_t i = 0; i < n; ++i) chosen[i] = (random_() & 1) != 0;
              subsets.push_back(chosen);
            }
          }
          for (const std::vector<bool>& chosen : subsets) {
            image torn = file;
            apply_sectors(torn, op, chosen);
            check(s, k, torn, "operation " + std::to_string(k) + " torn");
          }
        }
        apply_op(file, op);
      }
    }
  }

  // 3. Random subsets of the operations since the last sync, in random
  // order, each write perhaps torn; a quarter of them at a returned close.
  void reordered(uint64_t samples) {
    for (uint64_t n = 0; n < samples && !out_of_time(); ++n) {
      const std::size_t s = random_() % sessions_.size();
      const session& ss = sessions_[s];
      const std::size_t k = random_() % 4 == 0
                                ? ss.end_op
                                : ss.first_op + random_() % (ss.end_op - ss.first_op + 1);
      check(s, k, reordered_image(k), "reordered at " + std::to_string(k));
      ++reordered_samples;
    }
  }

  simulation_figures figures;
  uint64_t reordered_samples = 0;
  // Boundaries cut and writes torn per session at most, spread evenly.
  static constexpr std::size_t kBoundaries = 300;
  static constexpr std::size_t kTornWrites = 40;
  std::vector<std::string> findings;
  std::vector<std::string> hidden_examples;

 private:
  bool near_a_sync(std::size_t k) const {
    for (std::size_t i = k >= 2 ? k - 2 : 0; i < ops_.size() && i <= k + 2; ++i) {
      if (ops_[i].what == file_op::kind::sync || ops_[i].what == file_op::kind::name_sync) {
        return true;
      }
    }
    return false;
  }

  image reordered_image(std::size_t k) {
    long last_sync = -1;
    bool name_durable = false;
    for (std::size_t i = 0; i < k; ++i) {
      if (ops_[i].what == file_op::kind::sync) last_sync = static_cast<long>(i);
      if (ops_[i].what == file_op::kind::name_sync) name_durable = true;
      if (ops_[i].what == file_op::kind::create) name_durable = false;
    }
    // The name alone may have reached the disk or not.
    if (!name_durable && random_() % 2 == 0) return std::nullopt;
    image file;
    for (long i = 0; i <= last_sync; ++i) apply_op(file, ops_[static_cast<std::size_t>(i)]);
    std::vector<std::size_t> pending;
    for (std::size_t i = static_cast<std::size_t>(last_sync + 1); i < k; ++i) {
      // The create itself is kept: a file without it is the missing name above.
      if (ops_[i].what == file_op::kind::create) {
        apply_op(file, ops_[i]);
      } else if (random_() % 2 == 0) {
        pending.push_back(i);
      }
    }
    std::shuffle(pending.begin(), pending.end(), random_);
    for (std::size_t i : pending) {
      const file_op& op = ops_[i];
      if (op.what == file_op::kind::write && random_() % 3 == 0) {
        const std::size_t n = sectors_of(op).size();
        std::vector<bool> chosen(n);
        for (std::size_t j = 0; j < n; ++j) chosen[j] = (random_() & 1) != 0;
        apply_sectors(file, op, chosen);
      } else {
        apply_op(file, op);
      }
    }
    if (!file) file = bytes{};
    return file;
  }

  void fail(const std::string& what) {
    ++figures.failures;
    if (findings.size() < 12) findings.push_back(what);
    // XFERDB_POWER_LOSS_KEEP=folder keeps the first images that fail there.
    const char* keep = std::getenv("XFERDB_POWER_LOSS_KEEP");
    if (keep != nullptr && figures.failures <= 12) {
      const std::string name = std::string(keep) + "/failed-" + std::to_string(figures.failures);
      if (current_ != nullptr && current_->has_value()) write_file(name + ".xdb", **current_);
      write_file(name + ".txt", bytes(what.begin(), what.end()));
      for (std::size_t s = 0; s < sessions_.size(); ++s) {
        write_file(std::string(keep) + "/closed-" + std::to_string(s + 1) + ".xdb",
                   sessions_[s].closed_file);
      }
    }
  }

  // Checks one image of a power loss after operation k of session s.
  void check(std::size_t s, std::size_t k, const image& file, const std::string& how) {
    ++figures.images;
    current_ = &file;
    const session& ss = sessions_[s];
    const std::string where = "session " + std::to_string(s + 1) + ", " + how;
    if (k == ss.end_op) {
      ++figures.after_close;
      if (!file) return fail(where + ": after the close returned, the file's name is lost");
      if (*file != ss.closed_file) {
        return fail(where + ": after the close returned, the file differs from what it left (" +
                    std::to_string(file->size()) + " bytes against " +
                    std::to_string(ss.closed_file.size()) + ")");
      }
      return;
    }
    const std::size_t hash =
        std::hash<std::string_view>{}(file ? std::string_view(reinterpret_cast<const char*>(file->data()), file->size())
                                           : std::string_view("(none)"));
    if (!seen_.insert(hash ^ (s * 0x9E3779B97F4A7C15ull)).second) return;
    ++figures.distinct;
    if (!file) {
      if (ss.creates) {
        ++figures.no_database_yet;
        return;
      }
      return fail(where + ": the file is gone");
    }
    const std::string path = dir_.file("image.xdb");
    write_file(path, *file);
    std::string opened_path = path;
    odb_database* db = nullptr;
    uint32_t rc = odb_test::open_db(path, ODB_INIT_READ_ONLY, &db);
    if (rc == ODB_OK) {
      ++figures.opened;
    } else {
#ifdef XFERDB_TOOL_PATH
      const std::string out = dir_.file("salvaged.xdb");
      std::remove(out.c_str());
      const odb_test::process_result r = odb_test::run_process(
          odb_test::kTool,
          {"salvage", "--quiet", odb_test::program_path(path), odb_test::program_path(out)},
          dir_.path());
      if (r.exit_code == 2 && ss.creates && k < ss.opened_op) {
        // The creating ODB_init had not returned, its header not synced yet:
        // there was no database before it, and nothing to keep.
        ++figures.no_database_yet;
        return;
      }
      if (r.exit_code != 0 && r.exit_code != 1) {
        return fail(where + ": ODB_init gives " + std::to_string(rc) + ", salvage exits " +
                    std::to_string(r.exit_code) + ": " + r.err);
      }
      rc = odb_test::open_db(out, ODB_INIT_READ_ONLY, &db);
      if (rc != ODB_OK) return fail(where + ": the salvaged file does not open");
      opened_path = out;
      ++figures.salvaged;
#else
      return fail(where + ": ODB_init gives " + std::to_string(rc) + " (no tool to salvage it)");
#endif
    }
    // The live records of the file that opened, by key: every value held.
    const bytes opened = read_file(opened_path);
    std::multimap<record_key, bytes> live;
    for (const odb::odb_record_entry& e : odb_test::walk_records(opened).records) {
      if ((e.flags & 1) != 0) continue;
      const std::size_t at = static_cast<std::size_t>(e.record_offset) + e.header_size;
      live.emplace(record_key{e.object_type, e.object_id, e.attribute_id},
                   bytes(opened.begin() + at, opened.begin() + at + e.data_size));
    }
    auto holds = [&](const record_key& key, const bytes& value) {
      const auto [first, last] = live.equal_range(key);
      for (auto it = first; it != last; ++it) {
        if (std::get<2>(key) == ODB_ATTR_OBJECT || it->second == value) return true;
      }
      return false;
    };
    // Every record the session never wrote, with its bytes; and whether the
    // library reads it (a record torn into another's key may hide it).
    bytes value;
    bool hidden = false;
    for (const auto& [key, expected] : ss.before) {
      if (ss.touched.count(key) != 0) continue;
      const auto [type, id, attribute] = key;
      if (!holds(key, expected)) {
        fail(where + ": record (" + std::to_string(type) + ", " + std::to_string(id) + ", " +
             std::to_string(attribute) + "), untouched by the session, is gone or changed");
        break;
      }
      const uint32_t got = get_value(db, type, id, attribute, value);
      if (got != ODB_OK || (attribute != ODB_ATTR_OBJECT && value != expected)) hidden = true;
    }
    if (hidden) {
      ++figures.hidden;
      if (hidden_examples.size() < 3) hidden_examples.push_back(where);
    }
    // The session's own writes, as its last call for each key left them.
    for (const record_key& key : ss.touched) {
      ++figures.own_writes;
      const auto it = ss.after.find(key);
      const bool whole = it == ss.after.end() ? live.count(key) == 0 : holds(key, it->second);
      if (whole) ++figures.own_survived;
    }
    ODB_close(db);
  }

  const std::vector<file_op>& ops_;
  const std::vector<session>& sessions_;
  const scratch_dir& dir_;
  std::mt19937_64 random_;
  std::chrono::steady_clock::time_point ordered_deadline_;
  std::chrono::steady_clock::time_point deadline_;
  std::unordered_set<std::size_t> seen_;
  const image* current_ = nullptr;  // the image being checked
};

uint64_t simulation_seed() {
  if (const char* text = std::getenv("XFERDB_POWER_LOSS_SEED")) return std::strtoull(text, nullptr, 10);
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007u;
}

class PowerLoss : public ::testing::TestWithParam<workload_shape> {};

TEST_P(PowerLoss, ACloseKeepsItsFileAndASessionCutShortKeepsWhatItNeverWrote) {
#ifndef XFERDB_POWER_LOSS_SIMULATION
  GTEST_SKIP() << "the simulation runs in native builds";
#endif
  const workload_shape& shape = GetParam();
  const uint64_t seed = simulation_seed();
  std::printf("[ power    ] %s: seed %llu (XFERDB_POWER_LOSS_SEED=%llu repeats it)\n", shape.name,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));

  scratch_dir dir;
  const std::string path = dir.file("workload.xdb");
  std::vector<session> sessions(2);
  std::vector<file_op> ops;
  {
    file_log log(path);
    for (std::size_t s = 0; s < sessions.size(); ++s) {
      session& ss = sessions[s];
      if (s > 0) ss.before = sessions[s - 1].after;
      ss.creates = s == 0;
      ss.first_op = log.ops.size();
      handle db;
      ASSERT_EQ(db.open(path, ss.creates ? ODB_INIT_CREATE : 0u), ODB_OK);
      ss.opened_op = log.ops.size();
      session_driver d(db, ss);
      if (s == 0) {
        first_session(d, shape);
      } else {
        second_session(d, shape);
      }
      ASSERT_FALSE(HasFatalFailure());
      ss.after = d.model();
      ASSERT_EQ(db.close(), ODB_OK);
      ss.end_op = log.ops.size();
      ss.closed_file = read_file(path);
    }
    ops = log.ops;
  }
  // The log rebuilds what each close left.
  for (const session& ss : sessions) {
    image file;
    for (std::size_t i = 0; i < ss.end_op; ++i) apply_op(file, ops[i]);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(*file, ss.closed_file) << "the log misses a change of the file";
  }

  // XFERDB_POWER_LOSS_SECONDS bounds the simulation (75 s by default; the
  // valgrind run gives it less).
  const char* seconds_text = std::getenv("XFERDB_POWER_LOSS_SECONDS");
  const int budget = seconds_text != nullptr ? std::max(1, std::atoi(seconds_text)) : 75;
  const auto start = std::chrono::steady_clock::now();
  power_loss_simulation sim(ops, sessions, dir, seed, start, std::chrono::seconds(budget));
  sim.prefixes();
  sim.torn_in_flight();
  sim.reordered(2500);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const simulation_figures& f = sim.figures;
  uint64_t writes = 0, syncs = 0;
  for (const file_op& op : ops) {
    writes += op.what == file_op::kind::write;
    syncs += op.what == file_op::kind::sync || op.what == file_op::kind::name_sync;
  }
  std::printf(
      "[ power    ] %s: %zu file operations (%llu writes, %llu syncs) in %zu sessions of %llu and "
      "%llu calls; %llu images (%llu reordered samples), %llu distinct, %llu after a close; "
      "%llu opened, %llu salvaged, %llu before the first header; the session's own last writes "
      "that survived whole: %llu of %llu (%.1f%%); images in which a header torn at a sector joins two "
      "keys into a live record that hides an untouched one from reads: %llu; %.1f s; failures: "
      "%llu\n",
      shape.name, ops.size(), static_cast<unsigned long long>(writes),
      static_cast<unsigned long long>(syncs), sessions.size(),
      static_cast<unsigned long long>(sessions[0].writes),
      static_cast<unsigned long long>(sessions[1].writes),
      static_cast<unsigned long long>(f.images),
      static_cast<unsigned long long>(sim.reordered_samples),
      static_cast<unsigned long long>(f.distinct), static_cast<unsigned long long>(f.after_close),
      static_cast<unsigned long long>(f.opened), static_cast<unsigned long long>(f.salvaged),
      static_cast<unsigned long long>(f.no_database_yet),
      static_cast<unsigned long long>(f.own_survived), static_cast<unsigned long long>(f.own_writes),
      f.own_writes == 0 ? 0.0 : 100.0 * static_cast<double>(f.own_survived) / static_cast<double>(f.own_writes),
      static_cast<unsigned long long>(f.hidden), seconds,
      static_cast<unsigned long long>(f.failures));
  for (const std::string& example : sim.hidden_examples) {
    std::printf("[ power    ]   hidden, e.g. %s\n", example.c_str());
  }
  EXPECT_EQ(f.failures, 0u) << [&] {
    std::string text = "first findings:\n";
    for (const std::string& finding : sim.findings) text += "  " + finding + "\n";
    return text;
  }();
  EXPECT_GT(f.salvaged + f.opened, 0u);
}

const workload_shape kShapes[] = {
    {"small", 150, 70000},
    {"bulk", 2600, 200000},
};

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLoss, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<workload_shape>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
