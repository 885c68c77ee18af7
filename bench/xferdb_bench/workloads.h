// SPDX-License-Identifier: MIT
// The workloads: one table, in the order of the report's rows and of
// performance.dat's columns. An entry names its workload, counts its
// operations and holds its timed part, made of the engines' steps; the rest
// of the benchmark (options, rounds, tables, data file) follows the table.
#ifndef XFERDB_BENCH_WORKLOADS_H_
#define XFERDB_BENCH_WORKLOADS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/xferdb_bench/data_set.h"
#include "bench/xferdb_bench/engine.h"

namespace xferdb_bench {

// A workload's place in the table.
using workload_id = uint32_t;

// What one run of a workload works with in the measuring child, and what its
// timed part leaves: the times and call counts at start() and stop(), and
// for a workload that reads, the count and sum of what it read against what
// it should have read.
struct workload_run {
  workload_run(engine& db, const data_plan& plan, const std::string& path,
               const value_maker& values, database_model& model, const random_operations& ops,
               std::vector<uint8_t>& buffer)
      : db(db), plan(plan), path(path), values(values), model(model), ops(ops), buffer(buffer) {}

  engine& db;
  const data_plan& plan;
  const std::string& path;
  const value_maker& values;
  database_model& model;
  const random_operations& ops;  // empty unless the workload is random
  std::vector<uint8_t>& buffer;  // 2S bytes

  struct tally {
    uint64_t count = 0;
    uint64_t sum = 0;
    bool operator==(const tally&) const = default;
  };
  bool checked_in_loop = false;
  tally got;
  tally want;

  double t0 = 0;
  double t1 = 0;
  int64_t calls0 = -1;
  int64_t calls1 = -1;
  void start() {
    calls0 = io_calls();
    t0 = now_seconds();
  }
  void stop() {
    t1 = now_seconds();
    calls1 = io_calls();
  }
};

struct workload {
  const char* key;    // on the command line and in performance.dat
  const char* title;  // in the report
  // What one operation is, for the report: "{k}" stands for K, "{random}"
  // for kMaxRandomOps.
  const char* operation;
  // The operations it makes, for the time per operation.
  uint64_t (*operations)(const data_plan& plan);
  // Works on a random list of (object, attribute) pairs of its own.
  bool random = false;
  // Writes the database from nothing; the other workloads start from a copy
  // of what it wrote.
  bool builds = false;
  // Changes the database it starts from: only for the engines that can.
  bool changes = false;
  // Everything the time covers, between run.start() and run.stop().
  void (*timed)(workload_run& run);

  // Its own loop has checked what it read; the database is as it was.
  bool reads_only() const { return !builds && !changes; }
};

std::span<const workload> workloads();
inline const workload& workload_of(workload_id w) { return workloads()[w]; }
// The workload of the key; its count (workloads().size()) when there is none.
workload_id find_workload(std::string_view key);
// The workload of a key that the table has (fails otherwise).
workload_id workload_named(std::string_view key);
// The workload that builds the database the others start from.
workload_id build_workload();

// Whether the engine runs the workload.
inline bool runs(engine_id e, workload_id w) {
  return !workload_of(w).changes || kEngines[e].changes;
}

// In the measuring child: runs the workload on the database at path and
// reports its lines to fd (see harness.h): "C", "T", then "V ok" once the
// database checks out against the model.
void run_workload(engine_id e, workload_id w, const data_plan& plan, const std::string& path,
                  int fd);

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_WORKLOADS_H_
