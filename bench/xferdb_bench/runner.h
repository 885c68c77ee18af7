// SPDX-License-Identifier: MIT
// The runner: for each N, every workload in rounds in which the engines take
// turns, each run a child process on a fresh copy of the database that the
// engine's build left (the "pristine" file); then the index memory probe.
// What it measured is kept for the report.
#ifndef XFERDB_BENCH_RUNNER_H_
#define XFERDB_BENCH_RUNNER_H_

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/xferdb_bench/engine.h"
#include "bench/xferdb_bench/harness.h"
#include "bench/xferdb_bench/memory_probe.h"
#include "bench/xferdb_bench/options.h"
#include "bench/xferdb_bench/workloads.h"

namespace xferdb_bench {

// Measurements this long in all need no more than three repetitions.
inline constexpr double kLongTotalSeconds = 10.0;

// The repetitions of one workload of one engine at one N.
struct measurement {
  run_status status = run_status::not_run;
  std::vector<double> seconds;
  std::vector<double> calls;
  std::string message;
  double median() const;
  double median_calls() const;
  double total() const;
};

// Everything one run of the benchmark measured.
struct bench_results {
  std::map<uint32_t, std::map<engine_id, std::map<workload_id, measurement>>> runs;
  // Whether xferdb's build wrote the raw image's bytes, by N.
  std::map<uint32_t, bool> identical;
  // The N at which xferdb's other workloads started from the raw image.
  std::set<uint32_t> pristine_from_raw;
  std::map<uint32_t, memory_figures> memory;
  std::ostringstream tsv;  // the lines of results.tsv
  std::string scratch;
  std::string scratch_kind;
  std::string load_start, load_end;
  double elapsed = 0;
  int failures = 0;

  const measurement* find(uint32_t n, engine_id e, workload_id w) const;
};

// Runs the benchmark of the options and writes its outputs; 1 when a run
// failed.
int run_bench(const options& config);

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_RUNNER_H_
