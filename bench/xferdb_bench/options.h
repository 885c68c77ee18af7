// SPDX-License-Identifier: MIT
// The benchmark's command line.
#ifndef XFERDB_BENCH_OPTIONS_H_
#define XFERDB_BENCH_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bench/xferdb_bench/data_set.h"
#include "bench/xferdb_bench/engine.h"
#include "bench/xferdb_bench/workloads.h"

namespace xferdb_bench {

struct options {
  std::vector<uint32_t> sizes{1000, 10000, 100000, 1000000};
  uint32_t k = 4;
  uint32_t s = 32;
  double timeout = 120;
  int min_reps = 5;
  int max_reps = 11;
  double min_total = 0.5;
  std::vector<engine_id> engines;       // every engine unless --engines
  std::vector<workload_id> workloads;   // every workload unless --workloads
  std::string scratch;
  std::string out = ".";
  std::string commit = "unknown";
  std::string date;
  bool quick = false;
  uint64_t seed = 20240601;

  data_plan plan_for(uint32_t n) const { return data_plan{n, k, s, seed}; }
  bool has_engine(engine_id e) const;
};

// Exits with the usage text on stderr (2) for a wrong command line, on
// stdout (0) for --help.
options parse_options(int argc, char** argv);

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_OPTIONS_H_
