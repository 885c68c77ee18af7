// SPDX-License-Identifier: MIT
// The xferdb tool on a path that is not a regular file: every command that
// reads a database refuses it at once with exit code 2 and says why, where a
// FIFO would otherwise keep it waiting. Each run that could wait is bounded
// by timeout(1).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>
#include <vector>

#include "test_support.h"
#include "tool_process.h"

using namespace odb_test;

namespace {

#ifndef _WIN32
TEST(ToolSpecialFile, EveryReadingCommandRefusesItWithoutWaiting) {
  scratch_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir.path()}) {
    for (const char* command : {"stat", "check", "dump"}) {
      SCOPED_TRACE(std::string(command) + " " + path);
      std::vector<std::string> args = {"20"};
      for (const std::string& word : program_command(kTool)) args.push_back(word);
      args.push_back(command);
      args.push_back(path);
      const process_result r = run_process("timeout", args, dir.path());
      ASSERT_TRUE(r.started);
      EXPECT_NE(r.exit_code, 124) << "the tool waited on the file until the timeout";
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_TRUE(contains(r.err, "is not a regular file")) << r.err;
    }
  }
}
#else
// NUL and a directory cannot keep the tool waiting; no timeout is needed.
TEST(ToolSpecialFile, EveryReadingCommandRefusesNulAndADirectory) {
  scratch_dir dir;
  for (const std::string& path : {std::string("NUL"), program_path(dir.path())}) {
    for (const char* command : {"stat", "check", "dump"}) {
      SCOPED_TRACE(std::string(command) + " " + path);
      const process_result r = run_process(kTool, {command, path}, dir.path());
      ASSERT_TRUE(r.started);
      EXPECT_EQ(r.exit_code, 2) << r.err;
    }
  }
}
#endif

}  // namespace
