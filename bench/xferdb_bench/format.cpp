// SPDX-License-Identifier: MIT
#include "bench/xferdb_bench/format.h"

#include <cstdio>

namespace xferdb_bench {

// Turns numbers into text for people, choosing the decimals by the size of the value so that small
// and large figures show a similar number of digits.
std::string format_count(uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits left, this one included: 1234567 has 6 left at i = 1 and 3 at i = 4,
    // giving 1,234,567.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_seconds(double s) {
  char text[32];
  // The branch is chosen before rounding, so 9.996 takes %.2f and prints 10.00, not 10.0.
  if (s >= 100) std::snprintf(text, sizeof text, "%.0f", s);
  else if (s >= 10) std::snprintf(text, sizeof text, "%.1f", s);
  else if (s >= 1) std::snprintf(text, sizeof text, "%.2f", s);
  else if (s >= 0.1) std::snprintf(text, sizeof text, "%.3f", s);
  else if (s >= 0.01) std::snprintf(text, sizeof text, "%.4f", s);
  else std::snprintf(text, sizeof text, "%.5f", s);
  return text;
}

std::string format_ratio(double r) {
  char text[32];
  if (r >= 100) std::snprintf(text, sizeof text, "%.0f", r);
  else if (r >= 10) std::snprintf(text, sizeof text, "%.1f", r);
  else std::snprintf(text, sizeof text, "%.2f", r);
  return text;
}

std::string format_micro(double s) {
  char text[32];
  // The thresholds below are in microseconds: 0.0000013 s prints as 1.30.
  double us = s * 1e6;
  if (us >= 1000) std::snprintf(text, sizeof text, "%.0f", us);
  else if (us >= 100) std::snprintf(text, sizeof text, "%.1f", us);
  else if (us >= 1) std::snprintf(text, sizeof text, "%.2f", us);
  else std::snprintf(text, sizeof text, "%.3f", us);
  return text;
}

}  // namespace xferdb_bench
