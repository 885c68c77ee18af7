// SPDX-License-Identifier: MIT
// The fixture of the tests that run the xferdb tool as a program: a scratch
// folder for their files, and the tool run with arguments and a stdin.
#ifndef XFERDB_TESTS_TOOL_FIXTURE_H_
#define XFERDB_TESTS_TOOL_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tool_process.h"

namespace odb_test {

class tool_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool.empty()) GTEST_SKIP() << "the tool is not built";
  }

  process_result tool(const std::vector<std::string>& args, const std::string& stdin_path = "") {
    process_result r = run_process(kTool, args, dir_.path(), stdin_path);
    EXPECT_TRUE(r.started) << "cannot start " << kTool;
    return r;
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  std::string write(const std::string& name, const bytes& content) {
    const std::string path = file(name);
    write_file(path, content);
    return path;
  }

  scratch_dir dir_;
};

}  // namespace odb_test

#endif  // XFERDB_TESTS_TOOL_FIXTURE_H_
