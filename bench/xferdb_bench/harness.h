// SPDX-License-Identifier: MIT
// The measuring harness: each measurement runs in a child process of its own,
// with a time limit, and tells the parent how it went in lines on a pipe; the
// clock and the /proc probes the measurements read.
//
// The lines a child writes, one per line, in this order:
//   C <calls>    the read and write system calls of the timed part
//   T <seconds>  the time of the timed part
//   V ok         what the workload left checks out
//   M <figures>  the index memory probe's figures (its only line)
//   E <message>  the child failed (an exception), instead of what follows
#ifndef XFERDB_BENCH_HARNESS_H_
#define XFERDB_BENCH_HARNESS_H_

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xferdb_bench {

// Throws std::runtime_error with the formatted text.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class run_status { not_run, ok, timeout, error, skipped, unsupported };

// What the parent learnt of one child.
struct child_outcome {
  run_status status = run_status::error;
  double seconds = 0;
  double calls = NAN;  // read and write system calls of the timed part
  std::string message;
  std::vector<std::string> lines;
};

// Runs body(fd) in a child process, fd the write end of the pipe, and reads
// its lines. The child gets `limit` seconds for its timed part (up to its "T"
// line) and as many again for the check after it; past them it is killed. An
// exception thrown by body becomes the child's "E" line.
child_outcome run_child(double limit, const std::function<void(int fd)>& body);

// Writes one line to the parent; a child that cannot exits with 3.
void send_line(int fd, const std::string& line);

// --- /proc probes -----------------------------------------------------------

// The read and write system calls this process made so far (pread, pwrite,
// writev and the like included), from /proc/self/io; -1 when it cannot be read.
int64_t io_calls();

// The resident set of this process, from /proc/self/status; -1 when unknown.
long vm_rss_kib();

// The first line of the file at path (no prefix), or the value after the
// colon of the first line that starts with prefix; empty when there is none.
std::string read_file_line(const char* path, const char* prefix);

// The kind of file system that holds path, in words ("tmpfs (memory)").
std::string filesystem_kind(const std::string& path);

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_HARNESS_H_
