// SPDX-License-Identifier: MIT
// The tool's progress bar, seen on a pseudo-terminal: on a long run (a check
// of four million records, several times the moment the bar waits for) it
// appears when stderr is a terminal, and is erased before the command's last
// line, so that the screen holds the command's lines alone; with --quiet, or
// with stderr not a terminal, it never appears. No timing is asserted: the
// run is only made long. Pseudo-terminals are POSIX: the Windows build skips.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_process.h"

using namespace odb_test;

namespace {

// A database of `count` object records (type 7, ids 1 up), nothing wrong in it.
void write_many_objects(const std::string& path, uint32_t count) {
  bytes image = new_file_header();
  const size_t start = image.size();
  image.resize(start + size_t{22} * count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = start + size_t{22} * i;
    put_u16(image, at, 0x5BFB);
    put_u16(image, at + 2, 22);
    put_u32(image, at + 6, 7);
    put_u32(image, at + 10, i + 1);
    put_u32(image, at + 14, ODB_ATTR_OBJECT);
  }
  write_file(path, image);
}

// What a terminal shows after receiving raw: carriage returns go back to the
// start of the line and later text overwrites earlier; trailing blanks and
// blank lines at the end are dropped.
std::vector<std::string> screen_of(const std::string& raw) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (const char c : raw) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ToolProgress : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "no pseudo-terminals on Windows";
#endif
    if (kTool.empty()) GTEST_SKIP() << "the tool is not built";
    db_ = dir_.file("many.xdb");
    write_many_objects(db_, 4000000);
  }

  scratch_dir dir_;
  std::string db_;
};

const char kBarStart[] = "check [";

#ifndef _WIN32
const char kLastLine[] = "the library's open answers ODB_OK (0x00000000)";

TEST_F(ToolProgress, ShowsOnATerminalAndIsErasedBeforeTheLastLine) {
  // With --quiet the terminal shows the command's own lines alone.
  const process_result quiet = run_process_in_terminal(kTool, {"check", "--quiet", db_});
  ASSERT_TRUE(quiet.started);
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find(kBarStart), std::string::npos) << "a bar despite --quiet";
  const std::vector<std::string> lines = screen_of(quiet.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kLastLine);

  const process_result run = run_process_in_terminal(kTool, {"check", db_});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0);
  // Drawn: the label, 40 cells of '#' and '.', a percentage.
  const size_t last_draw = run.out.rfind(kBarStart);
  ASSERT_NE(last_draw, std::string::npos) << "no progress bar on a long run:\n" << run.out;
  const std::string cells = run.out.substr(last_draw + sizeof kBarStart - 1, 42);
  EXPECT_EQ(cells.find_first_not_of("#."), 40u) << cells;
  EXPECT_EQ(cells.substr(40), "] ");
  // Erased (a blank run at least as wide as the bar, after a carriage
  // return) after it was last drawn, and before the last line.
  const size_t erased =
      run.out.find("\r" + std::string(sizeof kBarStart - 1 + 42, ' '), last_draw);
  ASSERT_NE(erased, std::string::npos) << "the bar is never erased";
  EXPECT_LT(erased, run.out.rfind(kLastLine));
  // The screen holds the command's lines and nothing of the bar.
  EXPECT_EQ(screen_of(run.out), lines);
}

TEST_F(ToolProgress, NeverWhenStderrIsNoTerminal) {
  // stdout is the terminal, stderr a file: the bar goes by stderr alone.
  const std::string err = dir_.file("err.txt");
  const process_result run = run_process_in_terminal(kTool, {"check", db_}, err);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.find(kBarStart), std::string::npos) << run.out;
  EXPECT_EQ(screen_of(run.out).back(), kLastLine);
  EXPECT_EQ(file_text(err), "");
}
#endif

}  // namespace
