// SPDX-License-Identifier: MIT
// The flush at process exit: programs that end without ODB_close, by exit(),
// by a return from main, and by unloading the library, leave the file that
// ODB_close would have left, byte for byte; a full disk at exit leaves it cut
// back to its last whole record; threads that open and close databases while
// the process exits crash nothing (and, in the ThreadSanitizer build, race on
// nothing). The programs are the exit writer (tests/exit_writer.cpp), linked
// against the shared library or loading it itself.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "exit_writer_values.h"
#include "test_support.h"
#include "tool_process.h"
#include "xferdb/xferdb.h"

namespace {

using odb_test::bytes;
using odb_test::file_exists;
using odb_test::process_result;
using odb_test::read_file;
using odb_test::run_process;
using odb_test::scratch_dir;

struct writer_run {
  std::string dir;
  process_result result;
};

class ExitFlushTest : public ::testing::Test {
 protected:
  // Runs a writer in a folder of its own below the scratch folder.
  writer_run run(const std::string& program, const std::string& workload,
                 const std::string& ending, std::vector<std::string> options = {}) {
    writer_run w;
    w.dir = scratch_.file("run" + std::to_string(++runs_));
    EXPECT_TRUE(odb_test::make_directories_w(odb_test::widen(w.dir)));
    std::vector<std::string> args = {workload, ending, w.dir};
    args.insert(args.end(), options.begin(), options.end());
    w.result = run_process(program, args, scratch_.path());
    return w;
  }

  static std::vector<std::string> library_option() {
    return {"--library", odb_test::program_path(XFERDB_LIBRARY_PATH)};
  }

  scratch_dir scratch_;
  int runs_ = 0;
};

// Counts the objects of a type through the library.
int count_objects(odb_database* db, uint32_t type) {
  void* cursor = nullptr;
  uint32_t id = 0;
  int n = 0;
  while (ODB_obj_enum(db, &cursor, type, &id) == ODB_OK) ++n;
  return n;
}

TEST_F(ExitFlushTest, EachNormalEndingLeavesWhatCloseLeaves) {
  const writer_run reference = run(XFERDB_EXIT_WRITER_PATH, "mixed", "close");
  ASSERT_EQ(reference.result.exit_code, 0) << describe_run(reference.result);
  const bytes a = read_file(reference.dir + "/a.xdb");
  const bytes b = read_file(reference.dir + "/b.xdb");
  const bytes d = read_file(reference.dir + "/d.xdb");
  ASSERT_FALSE(file_exists(reference.dir + "/c.xdb"));
  {
    // The reference holds what the workload made: 8 objects of types 1 to 3,
    // one of type 3 removed, 6 of type 4, and the large value.
    odb_test::handle db;
    ASSERT_EQ(db.open(reference.dir + "/a.xdb", ODB_INIT_READ_ONLY), ODB_OK);
    EXPECT_EQ(count_objects(db, 1), 8);
    EXPECT_EQ(count_objects(db, 2), 8);
    EXPECT_EQ(count_objects(db, 3), 7);
    EXPECT_EQ(count_objects(db, 4), 6);
    EXPECT_GT(a.size(), 100000u);
  }

  struct ending {
    const char* what;
    std::string program;
    std::string ending;
  };
  std::vector<ending> endings = {
      {"exit(0), linked", XFERDB_EXIT_WRITER_PATH, "exit"},
      {"return from main, linked", XFERDB_EXIT_WRITER_PATH, "return"},
      {"exit(0), loaded", XFERDB_EXIT_LOADER_PATH, "exit"},
      {"library unloaded, then the process ended", XFERDB_EXIT_LOADER_PATH, "unload"},
  };
  for (const ending& e : endings) {
    SCOPED_TRACE(e.what);
    const writer_run w = run(e.program, "mixed", e.ending, library_option());
    ASSERT_EQ(w.result.exit_code, 0) << describe_run(w.result);
    EXPECT_TRUE(read_file(w.dir + "/a.xdb") == a) << "a.xdb differs from what ODB_close leaves";
    EXPECT_TRUE(read_file(w.dir + "/b.xdb") == b) << "b.xdb (closed) differs";
    EXPECT_TRUE(read_file(w.dir + "/d.xdb") == d) << "d.xdb (open read-only) differs";
    EXPECT_FALSE(file_exists(w.dir + "/c.xdb")) << "the destroyed database came back";
  }
}

#ifndef _WIN32
TEST_F(ExitFlushTest, AFullDiskAtExitCutsTheFileBackToItsLastWholeRecord) {
  const writer_run reference = run(XFERDB_EXIT_WRITER_PATH, "append", "close");
  ASSERT_EQ(reference.result.exit_code, 0) << describe_run(reference.result);
  const bytes full = read_file(reference.dir + "/a.xdb");
  const odb_test::file_walk walk = odb_test::walk_records(full);
  ASSERT_TRUE(walk.complete);
  ASSERT_EQ(walk.records.size(), 80u);
  std::vector<int64_t> ends = {148};  // where each whole prefix of records ends
  for (const auto& r : walk.records) ends.push_back(odb::odb_data_offset(r) + r.data_size);

  // Limits inside the first record, on a record's end, just after it, inside
  // a long record, and one byte short of the whole file.
  const std::vector<int64_t> limits = {160, ends[3], ends[3] + 1, ends[41] + 30,
                                       static_cast<int64_t>(full.size()) - 1};
  for (const int64_t limit : limits) {
    SCOPED_TRACE("file-size limit " + std::to_string(limit));
    const writer_run w = run(XFERDB_EXIT_WRITER_PATH, "append", "exit",
                             {"--file-size-limit", std::to_string(limit)});
    ASSERT_EQ(w.result.exit_code, 0) << describe_run(w.result);
    const int64_t whole = *(std::upper_bound(ends.begin(), ends.end(), limit) - 1);
    const bytes image = read_file(w.dir + "/a.xdb");
    ASSERT_EQ(static_cast<int64_t>(image.size()), whole);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), full.begin()));
    odb_test::handle db;
    EXPECT_EQ(db.open(w.dir + "/a.xdb", ODB_INIT_READ_ONLY), ODB_OK);
  }
}

// A fork child that ends normally writes nothing of its parent's handles: its
// copy of their buffers is stale once the parent has gone on. Here the parent
// deletes a record that the child's copy still holds live.
TEST_F(ExitFlushTest, AForkChildLeavesItsParentsHandlesAlone) {
  const std::string path = scratch_.file("forked.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(odb_test::open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  uint32_t id = 0;
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 2, &id, &ctx), ODB_OK);  // pending, not yet in the file

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    const ssize_t n = read(go[0], &c, 1);
    std::exit(n == 1 ? 0 : 1);  // runs the exit handlers, the library's too
  }
  ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);
  const bytes closed = read_file(path);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(go[0]);
  close(go[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(read_file(path) == closed) << "the child wrote its stale copy of the buffer";
  odb_test::handle reopened;
  ASSERT_EQ(reopened.open(path, ODB_INIT_READ_ONLY), ODB_OK);
  EXPECT_EQ(count_objects(reopened, 2), 0);
}
#endif

// Every file a thread left: gone (destroyed), empty (its creation was cut
// off when the process ended), or a database whose every value is whole.
void expect_whole_or_absent(const std::string& path) {
  if (!file_exists(path) || odb_test::file_size(path) == 0) return;
  odb_test::handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_READ_ONLY), ODB_OK);
  for (uint32_t type = 1; type <= 3; ++type) {
    void* cursor = nullptr;
    uint32_t id = 0;
    while (ODB_obj_enum(db, &cursor, type, &id) == ODB_OK) {
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, type, id, 0, &ctx), ODB_OK);
      uint32_t size = 0;
      if (ODB_obj_get_attribute(ctx, 9, 0, nullptr, &size) == ODB_OK) {
        bytes value(size);
        ASSERT_EQ(ODB_obj_get_attribute(ctx, 9, 0, value.data(), &size), ODB_OK);
        EXPECT_TRUE(value == odb_test::value_of(type, id, 9, size))
            << "the value of (" << type << ", " << id << ") differs";
      }
      ODB_obj_close_ctx(ctx);
    }
  }
}

TEST_F(ExitFlushTest, ThreadsOpeningAndClosingWhileTheProcessExits) {
#ifdef _WIN32
  const int runs = 3;  // every process start under Wine is slow
#else
  const int runs = 12;
#endif
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int k = 0; k < runs; ++k) {
    const std::string delay = std::to_string(random() % 40);
    SCOPED_TRACE("run " + std::to_string(k) + ", exit after " + delay + " ms");
    const writer_run w = run(XFERDB_EXIT_WRITER_PATH, "threads", "exit",
                             {"--seed", std::to_string(random()), "--exit-after-ms", delay});
    ASSERT_EQ(w.result.exit_code, 0) << describe_run(w.result);
    EXPECT_EQ(w.result.err, "");
    for (int thread = 0; thread < 2; ++thread) {
      for (int slot = 0; slot < 3; ++slot) {
        const std::string name = "t" + std::to_string(thread) + "_" + std::to_string(slot) + ".xdb";
        SCOPED_TRACE(name);
        expect_whole_or_absent(w.dir + "/" + name);
      }
    }
  }
}

}  // namespace
