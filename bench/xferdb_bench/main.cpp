// SPDX-License-Identifier: MIT
// Benchmarks of xferdb against SQLite, LMDB and the raw-I/O limit.
//
// Every engine runs the same seven workloads on N objects of K attributes of
// S bytes: build, open + walk all ids, random get, scan of every attribute,
// same-size update, resize churn (S <-> 2S) and removal of every other object.
// The data set is the same for every engine: object i (0-based) has the id
// i + 1 and the attributes 1..K, and every value carries its own code and size
// in its first eight bytes, so that every read can be checked.
//
// Each measurement runs in a child process of its own, on a fresh copy of the
// database file that the engine's last build left (the "pristine" file), with
// a time limit: a child that runs past it is killed and the measurement is
// reported as "> limit". After the timed part the child reopens the database
// and checks what the workload left (the walk's ids and the values of a sample
// of records, or of every record at small N) against the harness's own model.
//
// Only xferdb's public C interface (xferdb/xferdb.h) is used.
//
//   xferdb_bench [--quick] [--sizes N,N,...] [--attributes K] [--value-size S]
//                [--timeout SECONDS] [--min-reps R] [--max-reps R]
//                [--min-total SECONDS] [--engines raw,xferdb,sqlite,lmdb]
//                [--workloads build,open_walk,get,scan,update,resize,remove]
//                [--scratch DIR] [--out DIR] [--commit TEXT] [--date TEXT]
//
// Writes to --out (default: the current folder): results.tsv (every repetition
// of every measurement), performance.dat (median time per operation against N,
// one column per engine and workload, for gnuplot) and report.md (the tables
// and the goal figures, in Markdown).
//
// The parts, in this folder:
//   options      the command line
//   data_set     the objects and values, the random operations, the model
//   engine       the engines' steps and their table; one file per engine
//   workloads    the workloads' table and timed parts, the check after them
//   harness      child processes with a time limit, the clock, /proc probes
//   memory_probe the index memory of an open handle against a plain list
//   runner       sizes, rounds, pristine files: what is measured when
//   report       results.tsv, performance.dat and report.md
//
// A new workload is an entry in the table of workloads.cpp with its timed
// part, and the steps it needs from the engines (engine.h). The report's
// tables, the data file's columns and the command line follow the table;
// bench/plot.gp draws the seven workloads it knows.
#include <cstdio>
#include <exception>

#include "bench/xferdb_bench/options.h"
#include "bench/xferdb_bench/runner.h"

int main(int argc, char** argv) {
  xferdb_bench::options config = xferdb_bench::parse_options(argc, argv);
  try {
    return xferdb_bench::run_bench(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xferdb_bench: %s\n", e.what());
    return 1;
  }
}
