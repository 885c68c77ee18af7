// SPDX-License-Identifier: MIT
#include "progress.h"

#include <cstdio>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace xferdb_tool {
namespace {

// Work that ends sooner than this never shows a bar.
constexpr auto kShowAfter = std::chrono::milliseconds(400);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kWidth = 40;

}  // namespace

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

progress::progress(std::string label, int64_t total, bool quiet)
    : label_(std::move(label)), total_(total),
      enabled_(!quiet && total > 0 && stderr_is_terminal()),
      start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

progress::~progress() { finish(); }

void progress::update(int64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The time starts at construction, so updates in the first 400 ms return before they draw or
  // change anything.
  if (now - start_ < kShowAfter) return;
  if (drawn_ && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  if (done < 0) done = 0;
  if (done > total_) done = total_;
  // The clamps above keep this in 0 to 100, and total_ is above zero whenever enabled_ is set, so
  // neither division is by zero. With 50 done of 200, percent is 25 and filled is 10 of the 40
  // cells.
  const int percent = static_cast<int>(done * 100 / total_);
  const int filled = static_cast<int>(done * kWidth / total_);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  // After the label come kWidth cells and 8 more characters: " [", "] " and four for the
  // percentage. finish() blanks that same width, so change both together.
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar, percent);
  std::fflush(stderr);
  drawn_ = true;
}

void progress::finish() {
  if (!drawn_) return;
  // Blank the line and go back to its start.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + kWidth + 8, "");
  std::fflush(stderr);
  drawn_ = false;
  enabled_ = false;
}

}  // namespace xferdb_tool
