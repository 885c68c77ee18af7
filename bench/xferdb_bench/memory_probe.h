// SPDX-License-Identifier: MIT
// The index memory of an open xferdb handle against a plain list of one heap
// block per record, measured in a child process of its own (its "M" line),
// and the figures per record that the parent makes of it.
#ifndef XFERDB_BENCH_MEMORY_PROBE_H_
#define XFERDB_BENCH_MEMORY_PROBE_H_

#include <string>

#include "bench/xferdb_bench/data_set.h"
#include "bench/xferdb_bench/harness.h"

namespace xferdb_bench {

struct memory_figures {
  bool ok = false;
  std::string message;
  // Per record; the heap holds no file bytes, rss is without them.
  double heap = 0, rss = 0, list_heap = 0, list_rss = 0;
  // Bytes of the file held in memory by the handle, and the file's length.
  double held = 0, file = 0;
};

// In the child: measures the handle opened read-only on the xferdb file at
// path, then the plain list, and writes the "M" line to fd.
void run_memory_probe(const data_plan& plan, const std::string& path, int fd);

// In the parent: the figures of the child's "M" line, or why there are none.
memory_figures read_memory_figures(const data_plan& plan, const child_outcome& outcome);

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_MEMORY_PROBE_H_
