// SPDX-License-Identifier: MIT
// One writer at a time: a handle that may write holds its file's lock from
// ODB_init to ODB_close or ODB_destroy. A second writable open of the file,
// in this process or another, fails at once and changes nothing; a create on
// a held file leaves it byte for byte as it was; readers open beside the
// writer; the lock goes back at close, at destroy, on every failure of
// ODB_init, and it never stays with a fork child. Two threads that open the
// file at once: exactly one of them wins (also under ThreadSanitizer). And
// only regular files open: a FIFO, a directory, a device are refused without
// waiting, each open bounded by a timeout.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tool_process.h"
#include "xferdb/xferdb.h"

using namespace odb_test;

namespace {

constexpr uint32_t kType = 4;

uint32_t put(odb_object_ctx* ctx, uint32_t attribute_id, const std::string& v) {
  return ODB_obj_set_attribute(ctx, attribute_id, 0, v.data(), static_cast<uint32_t>(v.size()));
}

// The value of attribute 2 of (kType, id), or "<code>" when it cannot be read.
std::string value_of(odb_database* db, uint32_t id) {
  odb_object_ctx* ctx = nullptr;
  if (const uint32_t code = ODB_obj_create_ctx(db, kType, id, 0, &ctx); code != ODB_OK) {
    return "<no object: " + std::to_string(code) + ">";
  }
  char buffer[64];
  uint32_t size = sizeof buffer;
  const uint32_t code = ODB_obj_get_attribute(ctx, 2, 0, buffer, &size);
  ODB_obj_close_ctx(ctx);
  if (code != ODB_OK) return "<" + std::to_string(code) + ">";
  return std::string(buffer, size);
}

// Writes attribute 2 of (kType, id) through a new context.
uint32_t write_value(odb_database* db, uint32_t id, const std::string& v) {
  odb_object_ctx* ctx = nullptr;
  uint32_t code = ODB_obj_create_ctx(db, kType, id, 0, &ctx);
  if (code == ODB_E_OBJECT_NOT_FOUND) code = ODB_obj_import(db, kType, id, &ctx);
  if (code != ODB_OK) return code;
  code = put(ctx, 2, v);
  ODB_obj_close_ctx(ctx);
  return code;
}

class WriterLock : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("held.xdb");
    handle db;
    ASSERT_EQ(db.open(path_, ODB_INIT_CREATE), ODB_OK);
    for (uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(write_value(db, id, "one"), ODB_OK);
    ASSERT_EQ(db.close(), ODB_OK);
  }

  // A second open of the held file with each set of flags.
  void expect_second_opens_refused(const char* holder) {
    SCOPED_TRACE(holder);
    const bytes before = read_file(path_);
    struct second {
      uint32_t flags;
      uint32_t code;
    };
    for (const second s : {second{0, ODB_E_OPEN_FAILED}, second{ODB_INIT_CREATE, ODB_E_CREATE_FAILED},
                           second{ODB_INIT_CREATE | ODB_INIT_READ_ONLY, ODB_E_CREATE_FAILED}}) {
      SCOPED_TRACE("flags " + std::to_string(s.flags));
      odb_database* db = nullptr;
      EXPECT_EQ(open_db(path_, s.flags, &db), s.code);
      EXPECT_EQ(db, nullptr);
      int32_t level = 0;
      EXPECT_EQ(ODB_init_w(s.flags, widen(path_).c_str(), &level, &db, 0), s.code);
      EXPECT_EQ(read_file(path_), before) << "the refused open changed the file";
    }
  }

  scratch_dir dir_;
  std::string path_;
};

TEST_F(WriterLock, ASecondWritableOpenInTheSameProcessIsRefused) {
  for (const uint32_t first_flags : {0u, static_cast<uint32_t>(ODB_INIT_CREATE)}) {
    SCOPED_TRACE("first opened with flags " + std::to_string(first_flags));
    handle first;
    ASSERT_EQ(first.open(path_, first_flags), ODB_OK);
    ASSERT_EQ(write_value(first, 1, "two"), ODB_OK);  // pending in the first handle
    expect_second_opens_refused("held by a handle of this process");
    // The holder goes on as if nothing happened, and its writes reach the file.
    ASSERT_EQ(write_value(first, 2, "two"), ODB_OK);
    ASSERT_EQ(first.close(), ODB_OK);
    handle after;
    ASSERT_EQ(after.open(path_, 0), ODB_OK);
    EXPECT_EQ(value_of(after, 1), "two");
    EXPECT_EQ(value_of(after, 2), "two");
    // Emptied by the first handle's create, and by nothing else.
    EXPECT_EQ(value_of(after, 3), first_flags == 0 ? std::string("one")
                                                   : "<no object: " +
                                                         std::to_string(ODB_E_OBJECT_NOT_FOUND) + ">");
  }
}

TEST_F(WriterLock, ReadersOpenBesideTheWriter) {
  handle reader_before;
  ASSERT_EQ(reader_before.open(path_, ODB_INIT_READ_ONLY), ODB_OK);
  handle writer;
  ASSERT_EQ(writer.open(path_, 0), ODB_OK);
  handle reader_beside;
  ASSERT_EQ(reader_beside.open(path_, ODB_INIT_READ_ONLY), ODB_OK);
  EXPECT_EQ(value_of(reader_beside, 3), "one");
  ASSERT_EQ(write_value(writer, 3, "two"), ODB_OK);
  ASSERT_EQ(writer.close(), ODB_OK);
  handle reader_after;
  ASSERT_EQ(reader_after.open(path_, ODB_INIT_READ_ONLY), ODB_OK);
  EXPECT_EQ(value_of(reader_after, 3), "two");
  // Readers hold no lock: a writer opens while they are open.
  handle second_writer;
  EXPECT_EQ(second_writer.open(path_, 0), ODB_OK);
}

TEST_F(WriterLock, AWriterAfterTheFirstClosedSeesItsWrites) {
  for (int round = 0; round < 3; ++round) {
    handle writer;
    ASSERT_EQ(writer.open(path_, 0), ODB_OK) << "round " << round;
    const std::string v = "round " + std::to_string(round);
    if (round > 0) {
      EXPECT_EQ(value_of(writer, 1), "round " + std::to_string(round - 1));
    }
    ASSERT_EQ(write_value(writer, 1, v), ODB_OK);
    ASSERT_EQ(writer.close(), ODB_OK);
  }
}

TEST_F(WriterLock, DestroyGivesTheLockBack) {
#ifndef _WIN32
  // A second name of the same file outlives the deletion of the first.
  const std::string other_name = dir_.file("second-name.xdb");
  ASSERT_EQ(::link(path_.c_str(), other_name.c_str()), 0);
#endif
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path_, 0, &db), ODB_OK);
  ASSERT_EQ(ODB_destroy(db), ODB_OK);
  EXPECT_FALSE(file_exists(path_));
#ifndef _WIN32
  handle through_other_name;
  EXPECT_EQ(through_other_name.open(other_name, 0), ODB_OK);
#endif
  EXPECT_EQ(ODB_close(db), ODB_OK);
  handle created;
  EXPECT_EQ(created.open(path_, ODB_INIT_CREATE), ODB_OK);
}

// Every operation that ODB_init performs failed in turn, for an open and a
// create: once the call has failed, a writer opens the file.
TEST_F(WriterLock, EveryFailedInitGivesTheLockBack) {
  using odb::odb_fault_kind;
  const bytes image = read_file(path_);
  for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_CREATE)}) {
    for (const odb_fault_kind kind :
         {odb_fault_kind::alloc, odb_fault_kind::read, odb_fault_kind::seek, odb_fault_kind::write,
          odb_fault_kind::flush, odb_fault_kind::truncate, odb_fault_kind::close}) {
      SCOPED_TRACE("flags " + std::to_string(flags));
      uint64_t failures = 0;
      fail_each_in_turn(kind, 500, [&](uint64_t, odb::odb_fault_plan& plan) {
        write_file(path_, image);
        odb_database* db = nullptr;
        const uint32_t code = run_under(plan, [&] { return open_db(path_, flags, &db); });
        if (code == ODB_OK) {
          ASSERT_EQ(ODB_close(db), ODB_OK);
          return;
        }
        ++failures;
        EXPECT_EQ(db, nullptr);
        handle next;
        EXPECT_EQ(next.open(path_, flags), ODB_OK) << "after ODB_init failed with " << code;
      });
      if (kind == odb_fault_kind::alloc || (flags == 0 && kind == odb_fault_kind::read)) {
        EXPECT_GT(failures, 0u) << fault_kind_name(kind) << ": no failure of ODB_init was met";
      }
    }
  }
}

#ifdef XFERDB_LOCK_HOLDER_PATH
// The lock holder program (tests/lock_holder.cpp): its result code.
std::string holder(const std::string& mode, const std::string& path, const std::string& capture) {
  const process_result r = run_process(XFERDB_LOCK_HOLDER_PATH, {mode, program_path(path)}, capture);
  if (!r.started || r.exit_code != 0) return "exit " + std::to_string(r.exit_code) + ": " + r.err;
  return r.out;
}

std::string code_line(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X\n", static_cast<unsigned>(code));
  return text;
}

TEST_F(WriterLock, AnotherProcessIsRefusedWhileThisOneWrites) {
  {
    handle writer;
    ASSERT_EQ(writer.open(path_, 0), ODB_OK);
    const bytes before = read_file(path_);
    EXPECT_EQ(holder("try-open", path_, dir_.path()), code_line(ODB_E_OPEN_FAILED));
    EXPECT_EQ(holder("try-create", path_, dir_.path()), code_line(ODB_E_CREATE_FAILED));
    EXPECT_EQ(read_file(path_), before) << "the other process's create changed the file";
    EXPECT_EQ(holder("try-read", path_, dir_.path()), code_line(ODB_OK));
    ASSERT_EQ(write_value(writer, 1, "two"), ODB_OK);
  }
  EXPECT_EQ(holder("try-open", path_, dir_.path()), code_line(ODB_OK));
  EXPECT_EQ(holder("try-create", path_, dir_.path()), code_line(ODB_OK));
}

TEST_F(WriterLock, ThisProcessIsRefusedWhileAnotherOneWrites) {
  const std::string ready = dir_.file("ready");
  child_process child;
  ASSERT_TRUE(child.start(XFERDB_LOCK_HOLDER_PATH, {"hold", program_path(path_), program_path(ready)}));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!file_exists(ready) && std::chrono::steady_clock::now() < give_up) sleep_ms(20);
  ASSERT_TRUE(file_exists(ready)) << "the other process did not open the file";
  expect_second_opens_refused("held by another process");
  handle reader;
  EXPECT_EQ(reader.open(path_, ODB_INIT_READ_ONLY), ODB_OK);
  // A writer that is killed gives the lock back with its process.
  child.kill_and_wait();
  handle writer;
  EXPECT_EQ(writer.open(path_, 0), ODB_OK);
}
#endif

// Two threads open the file for writing at the same moment, again and again:
// each time exactly one of them gets it.
TEST_F(WriterLock, TwoThreadsOpeningAtOnceExactlyOneWins) {
  for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_CREATE)}) {
    const uint32_t refused = flags == 0 ? ODB_E_OPEN_FAILED : ODB_E_CREATE_FAILED;
    for (int round = 0; round < 50; ++round) {
      std::atomic<int> waiting{2};
      uint32_t codes[2] = {};
      odb_database* dbs[2] = {};
      auto open = [&](int i) {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        codes[i] = open_db(path_, flags, &dbs[i]);
      };
      std::thread a(open, 0);
      std::thread b(open, 1);
      a.join();
      b.join();
      const int winners = (codes[0] == ODB_OK) + (codes[1] == ODB_OK);
      EXPECT_EQ(winners, 1) << "flags " << flags << ", round " << round;
      for (int i = 0; i < 2; ++i) {
        if (codes[i] == ODB_OK) {
          EXPECT_EQ(write_value(dbs[i], 1, "round " + std::to_string(round)), ODB_OK);
          EXPECT_EQ(ODB_close(dbs[i]), ODB_OK);
        } else {
          EXPECT_EQ(codes[i], refused);
        }
      }
      if (HasFailure()) return;
    }
  }
}

#ifndef _WIN32
// Waits for one byte from fd, at most a while; false when none came.
bool wait_for_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return false;
  char c;
  return ::read(fd, &c, 1) == 1;
}

// A fork child shares its parent's open file, lock and all; it must neither
// keep the lock once the parent closed, nor take it from the parent when it
// closes its copy of the handle.
TEST_F(WriterLock, AForkChildNeitherKeepsNorTakesTheLock) {
  for (const bool child_closes : {false, true}) {
    SCOPED_TRACE(child_closes ? "the child closes its copy" : "the child keeps the file open");
    odb_database* db = nullptr;
    ASSERT_EQ(open_db(path_, 0, &db), ODB_OK);
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (child_closes) ODB_close(db);
      const char c = 'r';
      if (::write(to_parent[1], &c, 1) != 1) _exit(1);
      _exit(wait_for_byte(to_child[0]) ? 0 : 1);
    }
    ASSERT_TRUE(wait_for_byte(to_parent[0]));
    ASSERT_EQ(write_value(db, 1, "parent"), ODB_OK);
    handle second;
    EXPECT_EQ(second.open(path_, 0), ODB_E_OPEN_FAILED) << "the parent lost its lock";
    ASSERT_EQ(ODB_close(db), ODB_OK);
    // The child still runs, with the file open unless it closed it.
    handle after;
    EXPECT_EQ(after.open(path_, 0), ODB_OK) << "the lock stayed with the child";
    EXPECT_EQ(value_of(after, 1), "parent");
    after.close();
    const char c = 'x';
    EXPECT_EQ(::write(to_child[1], &c, 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  }
}
#endif

// ---------------------------------------------------------------------------
// Files that are not regular files.

// Runs ODB_init on a thread of its own and waits for it a bounded time. An
// open that blocks ends the test program: its thread cannot be got back.
uint32_t bounded_open(const std::string& path, uint32_t flags) {
  auto attempt = std::async(std::launch::async, [path, flags] {
    odb_database* db = nullptr;
    const uint32_t code = open_db(path, flags, &db);
    if (code == ODB_OK) ODB_close(db);
    return code;
  });
  if (attempt.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "ODB_init(%u, %s) has not returned after 20 s\n", flags, path.c_str());
    std::fflush(stderr);
    std::_Exit(3);
  }
  return attempt.get();
}

void expect_refused(const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_EQ(bounded_open(path, ODB_INIT_READ_ONLY), ODB_E_OPEN_FAILED);
  EXPECT_EQ(bounded_open(path, 0), ODB_E_OPEN_FAILED);
  EXPECT_EQ(bounded_open(path, ODB_INIT_CREATE), ODB_E_CREATE_FAILED);
}

TEST(SpecialFile, ADirectoryIsRefused) {
  scratch_dir dir;
  expect_refused(dir.path());
}

#ifdef _WIN32
TEST(SpecialFile, TheNulDeviceIsRefused) {
  expect_refused("NUL");
  expect_refused("\\\\.\\NUL");
}

TEST(SpecialFile, APipeIsRefused) {
  const std::string name = "\\\\.\\pipe\\xferdb-writer-lock-test-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096,
                                 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  expect_refused(name);
  CloseHandle(pipe);
}
#else
TEST(SpecialFile, DevicesAreRefused) {
  expect_refused("/dev/null");
  expect_refused("/dev/zero");
}

TEST(SpecialFile, AFifoIsRefusedWithoutWaiting) {
  scratch_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No other end: an open for reading would wait for a writer.
  expect_refused(fifo);
  // Another end open for reading and for writing: the open would not wait,
  // a read of it would.
  const int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(other_end, 0);
  expect_refused(fifo);
  ::close(other_end);
  struct stat info;
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the refused create replaced the FIFO";
}

TEST(SpecialFile, ASocketIsRefused) {
  scratch_dir dir;
  const std::string name = dir.file("socket");
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  expect_refused(name);
  ::close(s);
}
#endif

}  // namespace
