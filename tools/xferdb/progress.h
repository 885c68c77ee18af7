// SPDX-License-Identifier: MIT
// A progress bar on stderr for long work. It shows only when stderr is a
// terminal, --quiet was not given, and the work has already taken a moment;
// short runs print nothing.
#ifndef XFERDB_TOOLS_PROGRESS_H_
#define XFERDB_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace xferdb_tool {

class progress {
 public:
  // total: the amount of work (bytes, items); 0 or less shows nothing.
  progress(std::string label, int64_t total, bool quiet);
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;

  void update(int64_t done);
  // Clears the bar's line (if one was drawn).
  void finish();

 private:
  std::string label_;
  int64_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// Whether stderr is a terminal.
bool stderr_is_terminal();

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_PROGRESS_H_
