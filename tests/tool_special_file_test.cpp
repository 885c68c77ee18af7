// SPDX-License-Identifier: MIT
// The xferdb tool on a path that is not a regular file: every command that
// reads a database refuses it at once with exit code 2 and says why, where a
// FIFO would otherwise keep it waiting. Each run is bounded by a timeout.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_process.h"

using namespace odb_test;

namespace {

// Runs the tool on a thread of its own and waits for it a bounded time. A
// tool that keeps waiting ends the test program: the thread cannot be got
// back.
process_result bounded_run(const std::vector<std::string>& args, const std::string& dir) {
  auto run = std::async(std::launch::async, [&] { return run_process(kTool, args, dir); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "xferdb %s %s has not ended after 60 s\n", args[0].c_str(),
                 args[1].c_str());
    std::fflush(stderr);
    std::_Exit(3);
  }
  return run.get();
}

TEST(ToolSpecialFile, EveryReadingCommandRefusesItWithoutWaiting) {
  scratch_dir dir;
  std::vector<std::string> paths = {program_path(dir.path())};
#ifdef _WIN32
  paths.push_back("NUL");
#else
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  paths.insert(paths.end(), {fifo, "/dev/zero", "/dev/null"});
#endif
  for (const std::string& path : paths) {
    for (const char* command : {"stat", "check", "dump"}) {
      SCOPED_TRACE(std::string(command) + " " + path);
      const process_result r = bounded_run({command, path}, dir.path());
      ASSERT_TRUE(r.started);
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_TRUE(contains(r.err, "not a regular file")) << r.err;
    }
  }
}

}  // namespace
