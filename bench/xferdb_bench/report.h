// SPDX-License-Identifier: MIT
// The outputs of a run, in the folder of --out: results.tsv (every repetition
// of every measurement), performance.dat (median time per operation against
// N, one column per workload and engine, for bench/plot.gp) and report.md
// (the tables and the goals, in Markdown, for docs/performance.md).
#ifndef XFERDB_BENCH_REPORT_H_
#define XFERDB_BENCH_REPORT_H_

#include "bench/xferdb_bench/options.h"
#include "bench/xferdb_bench/runner.h"

namespace xferdb_bench {

void write_outputs(const options& config, const bench_results& results);

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_REPORT_H_
