// SPDX-License-Identifier: MIT
// Numbers as the report and the console show them: counts with thousands
// separators, and seconds, ratios and microseconds to three or four
// significant figures.
#ifndef XFERDB_BENCH_FORMAT_H_
#define XFERDB_BENCH_FORMAT_H_

#include <cstdint>
#include <string>

namespace xferdb_bench {

std::string format_count(uint64_t v);    // 1,000,000
std::string format_seconds(double s);    // 0.00130, 12.3
std::string format_ratio(double r);      // 0.21, 12.3, 150
std::string format_micro(double s);      // s in microseconds: 0.404, 1.30

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_FORMAT_H_
