// SPDX-License-Identifier: MIT
// The engines the benchmark compares: the raw-I/O limit of the file format,
// xferdb through its public C interface, SQLite and LMDB. Each keeps the data
// set its own way and offers the steps that the workloads are made of; a
// failed step throws (fail()).
#ifndef XFERDB_BENCH_ENGINE_H_
#define XFERDB_BENCH_ENGINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/xferdb_bench/data_set.h"
#include "bench/xferdb_bench/harness.h"

namespace xferdb_bench {

// What a workload's transaction does.
enum class access { read, write };

class engine {
 public:
  virtual ~engine() = default;
  // Creates the database, writes every object and attribute, closes it.
  virtual void build(const std::string& path, const data_plan& plan,
                     const value_maker& values) = 0;
  virtual void open(const std::string& path, const data_plan& plan) = 0;
  virtual void close() = 0;
  // One transaction around the writes or the reads of a workload.
  virtual void begin(access) {}
  virtual void commit() {}
  // Appends the id of every object.
  virtual void walk(std::vector<uint32_t>& ids) = 0;
  // Reads a value into buffer (capacity cap); false when it is absent.
  virtual bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
                   uint32_t* size) = 0;
  // Reads every value, object by object.
  virtual void scan(scan_sink& sink) = 0;
  // The changes of a built database, for the engines that make them
  // (engine_info::changes).
  virtual void put(uint32_t /*id*/, uint32_t /*attribute*/, const uint8_t* /*data*/,
                   uint32_t /*size*/) {
    fail("not supported");
  }
  // Removes an object with all its attributes.
  virtual void remove(uint32_t /*id*/) { fail("not supported"); }
  // The files that make up a database at path.
  virtual std::vector<std::string> files(const std::string& path) const { return {path}; }
};

// The engines, in the order of the report's columns and of performance.dat.
enum engine_id : int { kRaw, kXferdb, kSqlite, kLmdb, kEngineCount };

struct engine_info {
  const char* key;    // on the command line, in the data files and file names
  const char* title;  // in the report
  bool changes;       // puts and removes: runs the workloads that change a database
  std::unique_ptr<engine> (*make)();
};

std::unique_ptr<engine> make_raw_engine();
std::unique_ptr<engine> make_xferdb_engine();
std::unique_ptr<engine> make_sqlite_engine();
std::unique_ptr<engine> make_lmdb_engine();

inline constexpr engine_info kEngines[kEngineCount] = {
    {"raw", "raw", false, make_raw_engine},
    {"xferdb", "xferdb", true, make_xferdb_engine},
    {"sqlite", "SQLite", true, make_sqlite_engine},
    {"lmdb", "LMDB", true, make_lmdb_engine},
};

inline std::unique_ptr<engine> make_engine(engine_id e) { return kEngines[e].make(); }

// Fails with the name of xferdb's result code unless it is ODB_OK.
void check_xferdb(uint32_t code, const char* call);

// The version of SQLite and of LMDB that the benchmark runs, for the report.
std::string sqlite_version();
std::string lmdb_version();

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_ENGINE_H_
