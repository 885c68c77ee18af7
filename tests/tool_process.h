// SPDX-License-Identifier: MIT
// Running a program as a child process for the tests of the xferdb tool:
// its arguments, a file as its stdin, its stdout and stderr captured through
// files, its exit code; or started and killed at a moment of the test's
// choosing. posix_spawnp natively, CreateProcessW on Windows (also under Wine).
#ifndef XFERDB_TESTS_TOOL_PROCESS_H_
#define XFERDB_TESTS_TOOL_PROCESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace odb_test {

// For the tests of the tool: the built xferdb program (its path comes from
// the test's build target), and whether a text holds a piece of another.
#ifdef XFERDB_TOOL_PATH
inline const std::string kTool = XFERDB_TOOL_PATH;
#endif
inline bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

struct process_result {
  bool started = false;
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // stdout, "\r\n" turned into "\n"
  std::string err;     // stderr, likewise
};

// The lines of a text, without their ends.
std::vector<std::string> lines_of(const std::string& text);
// A run's exit code, stdout and stderr, for a test's trace.
std::string describe_run(const process_result& r);

// Runs program with args and waits for it. stdin_path empty: an empty stdin.
// The output files go into capture_dir.
process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& capture_dir, const std::string& stdin_path = "");
// The same with stdout going to stdout_path (a file, or a device such as
// /dev/full), which is then not captured: `out` stays empty. started is
// false when stdout_path cannot be opened.
process_result run_process_to(const std::string& program, const std::vector<std::string>& args,
                              const std::string& capture_dir, const std::string& stdin_path,
                              const std::string& stdout_path);

#ifndef _WIN32
// Runs program with args on a new pseudo-terminal: stdin and stdout are the
// terminal, and so is stderr unless err_path is given, which then receives
// it. `out` of the result is every byte the terminal received, as sent.
process_result run_process_in_terminal(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& err_path = "");
#endif

// A child that runs until it is killed.
class child_process {
 public:
  child_process() = default;
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  bool start(const std::string& program, const std::vector<std::string>& args);
  // Kills it at once (SIGKILL, TerminateProcess) and waits until it is gone.
  void kill_and_wait();

 private:
#ifdef _WIN32
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// The words that start program: the program alone, or in a build for another
// CPU the emulator's command (XFERDB_PROGRAM_EMULATOR, its words separated by
// '|') and then the program. The tests' children go through the emulator
// themselves: the kernel need not know how to run the target's programs.
std::vector<std::string> program_command(const std::string& program);

// A path as the platform's programs take it. Under Wine a Unix path of the
// build tree is reached through drive Z:.
std::string program_path(std::string path);

void sleep_ms(int ms);

}  // namespace odb_test

#endif  // XFERDB_TESTS_TOOL_PROCESS_H_
