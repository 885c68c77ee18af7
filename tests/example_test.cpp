// SPDX-License-Identifier: MIT
// Runs the example program on a database in a scratch folder and checks what
// it prints: the ids it made, the value it read back, the deletion, the walks
// before closing and after opening again (the same), and its exit status.
// Then the database it left is opened here and looked at.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_process.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

using namespace odb_test;

namespace {

struct program_run {
  bool started = false;
  int exit_status = -1;
  std::vector<std::string> lines;  // stdout, without line ends
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

program_run run(const std::string& program, const std::string& argument) {
  // Through the emulator, in a build for another CPU.
  std::string command;
  for (const std::string& word : program_command(program_path(program))) {
    command += quoted(word) + " ";
  }
  command += quoted(argument);
#ifdef _WIN32
  // cmd /c drops the outer pair of quotes of a command that begins with one.
  command = "\"" + command + "\"";
  FILE* pipe = _popen(command.c_str(), "rb");
#else
  FILE* pipe = popen(command.c_str(), "r");
#endif
  program_run result;
  if (pipe == nullptr) return result;
  result.started = true;
  std::string out;
  char chunk[512];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
#ifdef _WIN32
  result.exit_status = _pclose(pipe);
#else
  const int status = pclose(pipe);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  std::string line;
  for (const char c : out) {
    if (c == '\n') {
      result.lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  if (!line.empty()) result.lines.push_back(line);
  return result;
}

// The lines strictly between the first line equal to `from` and the next
// line equal to `to`; empty, with a failure, when either is missing.
std::vector<std::string> between(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to) {
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != from) ++i;
  if (i == lines.size()) {
    ADD_FAILURE() << "no line \"" << from << "\"";
    return {};
  }
  std::vector<std::string> out;
  for (++i; i < lines.size() && lines[i] != to; ++i) out.push_back(lines[i]);
  if (i == lines.size()) ADD_FAILURE() << "no line \"" << to << "\" after \"" << from << "\"";
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace

TEST(Example, RunsAndReportsItsWork) {
#ifndef XFERDB_EXAMPLE_PATH
  GTEST_SKIP() << "the example program is not built";
#else
  scratch_dir dir;
  const std::string db_path = dir.file("example.xdb");
  const program_run r = run(XFERDB_EXAMPLE_PATH, db_path);
  ASSERT_TRUE(r.started) << "cannot start " << XFERDB_EXAMPLE_PATH;
  std::string all;
  for (const std::string& l : r.lines) all += l + "\n";
  SCOPED_TRACE("output:\n" + all);
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_FALSE(r.lines.empty());

  EXPECT_EQ(r.lines.front(),
            "created " + db_path + " (interface level " + std::to_string(ODB_API_LEVEL) + ")");
  EXPECT_TRUE(has_line(r.lines, "made persons 1 and 2, note 1"));
  EXPECT_TRUE(has_line(r.lines, "person 1 is named \"Alice\" (5 bytes)"));
  EXPECT_TRUE(has_line(r.lines, "person 2 has no name any more"));

  // Newest first; Alice's age rewritten in place keeps its place, the note's
  // resized text is read back whole, Bob's deleted name is gone.
  const std::vector<std::string> expected_walk = {
      "  object (2, 2)",
      "  object (2, 1)",
      "    attribute 11 (2 bytes): \"42\"",
      "    attribute 10 (5 bytes): \"Alice\"",
      "  object (3, 1)",
      "    attribute 20 (18 bytes): \"final text, longer\"",
  };
  const std::vector<std::string> before = between(r.lines, "walk before closing:", "closed");
  const std::vector<std::string> after =
      between(r.lines, "opened " + db_path + " again; walk after opening:", "done");
  EXPECT_EQ(before, expected_walk);
  EXPECT_EQ(after, before) << "the walk after opening the file again differs";
  EXPECT_EQ(r.lines.back(), "done");

  // The file it left is a database with what it printed.
  ASSERT_TRUE(file_exists(db_path));
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(db_path, ODB_INIT_READ_ONLY, &db), ODB_OK);
  EXPECT_EQ(object_walk(db, 2), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(object_walk(db, 3), (std::vector<uint32_t>{1}));
  odb_object_ctx* note = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &note), ODB_OK);
  char text[32] = {};
  uint32_t size = sizeof text;
  EXPECT_EQ(ODB_obj_get_attribute(note, 20, 0, text, &size), ODB_OK);
  EXPECT_EQ(std::string(text, size < sizeof text ? size : 0), "final text, longer");
  EXPECT_EQ(ODB_obj_close_ctx(note), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
#endif
}
