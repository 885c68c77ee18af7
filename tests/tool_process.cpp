// SPDX-License-Identifier: MIT
#include "tool_process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace odb_test {
namespace {

std::string slurp(const std::string& path) {
  // Binary mode keeps the runtime from translating line ends itself. A file that cannot be opened
  // reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops a '\r' only directly before '\n': "a\r\nb\rc" becomes "a\nb\rc".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// Numbers the capture files, so names are unique within this process only; two processes need
// different capture folders.
int g_run_counter = 0;

#ifdef _WIN32
std::wstring widen_utf8(const std::string& s) {
  // MultiByteToWideChar fails on a length of zero, so empty text is answered here.
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quote_argument(const std::wstring& arg) {
  // Backslashes are special only before a quote, so a run of them is counted and written once the
  // next character is known.
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // The run is doubled and one more backslash escapes the quote: one backslash and a quote
      // become three backslashes and a quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // A run at the end stands before the closing quote and must be doubled, or it would escape that
  // quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quote_argument(widen_utf8(program));
  for (const std::string& a : args) line += L" " + quote_argument(widen_utf8(a));
  return line;
}

HANDLE inheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  // CreateProcessW passes on only handles marked inheritable. The caller checks for
  // INVALID_HANDLE_VALUE and closes the handle.
  sa.bInheritHandle = TRUE;
  return CreateFileW(widen_utf8(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#else
// posix_spawnp's argv: the command words, then the arguments.
struct spawn_argv {
  std::vector<std::string> words;
  // Points into the strings of words, so words must not change once this is filled, and a copy of
  // the struct would still point into the source object.
  std::vector<char*> pointers;
  spawn_argv(const std::string& program, const std::vector<std::string>& args)
      : words(program_command(program)) {
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
  }
};
#endif

}  // namespace

std::vector<std::string> program_command(const std::string& program) {
  std::vector<std::string> words;
#ifdef XFERDB_PROGRAM_EMULATOR
  // The emulator's words, separated by '|'.
  const std::string emulator = XFERDB_PROGRAM_EMULATOR;
  size_t start = 0;
  // Cuts at each '|'; the piece after the last one is added below. "a|b" gives the words a and b,
  // then the program.
  for (size_t bar; (bar = emulator.find('|', start)) != std::string::npos; start = bar + 1) {
    words.push_back(emulator.substr(start, bar - start));
  }
  words.push_back(emulator.substr(start));
#endif
  words.push_back(program);
  return words;
}

std::string program_path(std::string path) {
#ifdef _WIN32
  // For example "/tmp/x" becomes "Z:\tmp\x".
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string describe_run(const process_result& r) {
  return "exit " + std::to_string(r.exit_code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& capture_dir, const std::string& stdin_path) {
  return run_process_to(program, args, capture_dir, stdin_path, "");
}

process_result run_process_to(const std::string& program, const std::vector<std::string>& args,
                              const std::string& capture_dir, const std::string& stdin_path,
                              const std::string& stdout_path) {
  process_result result;
  const std::string base = capture_dir + "/run" + std::to_string(++g_run_counter);
  const bool capture_out = stdout_path.empty();
  const std::string out_path = capture_out ? base + ".out" : stdout_path;
  const std::string err_path = base + ".err";
  const std::string in_path = stdin_path.empty() ? base + ".in" : stdin_path;
  if (stdin_path.empty()) std::ofstream(in_path, std::ios::binary).flush();
#ifdef _WIN32
  HANDLE in = inheritable(in_path, false);
  HANDLE out = inheritable(capture_out ? out_path : program_path(out_path), true);
  HANDLE err = inheritable(err_path, true);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(program_path(program), args);
  const BOOL ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                  err != INVALID_HANDLE_VALUE &&
                  CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &si, &pi);
  if (ok) {
    result.started = true;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) result.exit_code = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
#else
  // A stdout that cannot be opened is the caller's to know, not the child's.
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out_fd < 0) {
    if (stdin_path.empty()) std::remove(in_path.c_str());
    return result;
  }
  close(out_fd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  spawn_argv argv(program, args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv.pointers[0], &actions, nullptr, argv.pointers.data(),
                              environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    result.started = true;
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
#endif
  if (capture_out) result.out = slurp(out_path);
  result.err = slurp(err_path);
  if (capture_out) std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  if (stdin_path.empty()) std::remove(in_path.c_str());
  return result;
}

#ifndef _WIN32
process_result run_process_in_terminal(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& err_path) {
  process_result result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    return result;
  }
  const std::string terminal = ptsname(master);
  // Held open here too, so that the terminal stays up until the child is
  // waited for; every byte it wrote is read after that.
  const int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  if (err_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addclose(&actions, master);
  if (held >= 0) posix_spawn_file_actions_addclose(&actions, held);
  spawn_argv argv(program, args);
  pid_t pid = -1;
  const int rc = held < 0 ? -1
                          : posix_spawnp(&pid, argv.pointers[0], &actions, nullptr,
                                         argv.pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Reads what is there, waiting at most timeout_ms for the first byte.
  const auto drain = [&](int timeout_ms) {
    char chunk[4096];
    pollfd ready{master, POLLIN, 0};
    while (poll(&ready, 1, timeout_ms) > 0 && (ready.revents & POLLIN) != 0) {
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      result.out.append(chunk, static_cast<size_t>(n));
      timeout_ms = 0;
    }
  };
  if (rc == 0) {
    result.started = true;
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 || (waited < 0 && errno == EINTR)) {
      drain(50);
    }
    if (waited == pid) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    drain(0);
  }
  if (held >= 0) close(held);
  close(master);
  return result;
}
#endif

child_process::~child_process() { kill_and_wait(); }

// The child shares the parent's standard streams. The object holds one child, so call
// kill_and_wait before starting another.
bool child_process::start(const std::string& program, const std::vector<std::string>& args) {
#ifdef _WIN32
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(program_path(program), args);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  return true;
#else
  spawn_argv argv(program, args);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv.pointers[0], nullptr, nullptr, argv.pointers.data(), environ) != 0) {
    return false;
  }
  pid_ = pid;
  return true;
#endif
}

void child_process::kill_and_wait() {
#ifdef _WIN32
  if (process_ == nullptr) return;
  TerminateProcess(static_cast<HANDLE>(process_), 9);
  WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  CloseHandle(static_cast<HANDLE>(process_));
  process_ = nullptr;
#else
  if (pid_ < 0) return;
  // The child is not yet reaped, so its pid cannot have passed to another process.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a second call, such as the destructor's, return early; kill with pid -1 would signal
  // every process it may.
  pid_ = -1;
#endif
}

}  // namespace odb_test
