// SPDX-License-Identifier: MIT
// The child processes of the measurements and the /proc probes.
#include "bench/xferdb_bench/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace xferdb_bench {

// Runs a measurement in a forked child, gathers the lines it writes to a pipe under a deadline,
// and turns those lines and the exit status into one outcome. The parent reads until end of file
// or timeout, kills a late child, reaps it and only then judges the result. The remaining
// functions read process and file system facts and report failure through their return value
// instead of throwing.
void fail(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw std::runtime_error(text);
}

void send_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  // A short write counts as a failure too. _exit skips the exit handlers and stdio buffers
  // inherited from the parent.
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) _exit(3);
}

namespace {

// Reads the child's lines until it closes the pipe or runs out of time; true
// when it ran out of time.
bool read_lines(int fd, double limit, child_outcome& outcome, bool& timed) {
  // Holds bytes after the last newline until the next read, so a line split across two reads is
  // still parsed whole. A tail without a newline at end of file is dropped.
  std::string pending;
  double deadline = now_seconds() + limit;
  for (;;) {
    double left = deadline - now_seconds();
    if (left <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    // Rounding up keeps a remainder below a millisecond from becoming a zero timeout, which would
    // spin: 0.0004 s waits 1 ms. When poll times out, the check at the top of the loop decides.
    int rc = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending.append(chunk, static_cast<size_t>(got));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      outcome.lines.push_back(line);
      if (line.rfind("C ", 0) == 0) outcome.calls = std::strtod(line.c_str() + 2, nullptr);
      if (line.rfind("T ", 0) == 0) {
        outcome.seconds = std::strtod(line.c_str() + 2, nullptr);
        timed = true;
        // The check after the timed part gets a limit of its own.
        deadline = now_seconds() + limit;
      }
    }
  }
}

}  // namespace

child_outcome run_child(double limit, const std::function<void(int fd)>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe: %s", std::strerror(errno));
  // Empties the stdio buffers first, or the child would inherit pending output and could print it
  // a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork: %s", std::strerror(errno));
  if (pid == 0) {
    ::close(pipe_fds[0]);
    try {
      body(pipe_fds[1]);
    } catch (const std::exception& e) {
      std::string line = std::string("E ") + e.what() + "\n";
      for (char& c : line)
        if (c == '\t') c = ' ';
      if (::write(pipe_fds[1], line.data(), line.size()) < 0) _exit(3);
      _exit(1);
    }
    _exit(0);
  }
  ::close(pipe_fds[1]);
  child_outcome outcome;
  bool timed = false;
  bool timed_out = read_lines(pipe_fds[0], limit, outcome, timed);
  // Must come before waitpid, which would otherwise block for as long as the late child keeps
  // running.
  if (timed_out) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ::close(pipe_fds[0]);
  bool verified = false;
  for (const std::string& line : outcome.lines) {
    if (line == "V ok") verified = true;
    if (line.rfind("E ", 0) == 0) outcome.message = line.substr(2);
  }
  outcome.status = run_status::error;
  // Timeouts are judged first, because the kill would also show up as death by a signal. Without a
  // T line the timed part itself overran; with one, only the check did, and that counts as an
  // error.
  if (timed_out && !timed) {
    outcome.status = run_status::timeout;
  } else if (timed_out) {
    outcome.message = "the check after the timed part ran out of time";
  } else if (!outcome.message.empty()) {
    // The child's own message says what went wrong.
  } else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    outcome.message = WIFSIGNALED(wstatus)
                          ? "the child died of signal " + std::to_string(WTERMSIG(wstatus))
                          : "the child exited with " + std::to_string(WEXITSTATUS(wstatus));
  } else if (timed && !verified) {
    // A child that reported a time must also have sent "V ok"; one that sent no T line passes on
    // exit code 0 alone.
    outcome.message = "no check result";
  } else {
    outcome.status = run_status::ok;
  }
  return outcome;
}

int64_t io_calls() {
  int fd = ::open("/proc/self/io", O_RDONLY);
  if (fd < 0) return -1;
  char text[512];
  // One byte is held back for the terminator that strstr relies on.
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* r = std::strstr(text, "syscr:");
  const char* w = std::strstr(text, "syscw:");
  if (!r || !w) return -1;
  // Both labels are six characters long with the colon, and strtoll skips the blank after it.
  return std::strtoll(r + 6, nullptr, 10) + std::strtoll(w + 6, nullptr, 10);
}

long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::string read_file_line(const char* path, const char* prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!prefix) return line;
    if (line.rfind(prefix, 0) == 0) {
      size_t colon = line.find(':');
      // A matching line without a colon is returned whole, apart from leading blanks.
      std::string v = colon == std::string::npos ? line : line.substr(colon + 1);
      size_t first = v.find_first_not_of(" \t");
      return first == std::string::npos ? "" : v.substr(first);
    }
  }
  return "";
}

std::string filesystem_kind(const std::string& path) {
  struct statfs info;
  if (::statfs(path.c_str(), &info) != 0) return "unknown";
  // ext2, ext3 and ext4 share one magic number, so they cannot be told apart here.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994: return "tmpfs (memory)";
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "type 0x%lx", static_cast<unsigned long>(info.f_type));
      return text;
    }
  }
}

}  // namespace xferdb_bench
