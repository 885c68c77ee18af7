// SPDX-License-Identifier: MIT
// A test seam that makes chosen allocations and stream calls fail.
//
// Each kind of operation has a countdown. While it is 0 (the normal state)
// nothing fails and the check costs one load and one branch. A test that sets
// a countdown to N makes the Nth operation of that kind from then on fail;
// with `repeat` set, every later one fails too. A failing platform write
// (flush) still puts `short_write_keep` of its bytes on disk; with
// `short_write_continues` that short write is not an error and the stream
// goes on with the rest, as it must for a partial write. The seam counts
// every operation, so a test can learn how many a scenario performs.
//
// The seam is process-wide and unsynchronised: tests that use it run one
// scenario at a time.
#ifndef XFERDB_CORE_FAULT_INJECTION_H_
#define XFERDB_CORE_FAULT_INJECTION_H_

#include <cstdint>

namespace odb {

// alloc: a heap block. write, seek, read: a call of the stream by the
// library. flush: one platform write that carries buffered bytes to the file.
// truncate: cutting the file back. close: releasing the file. sync: making
// the file, or the name of a created one, durable at close.
enum class odb_fault_kind : unsigned {
  alloc, write, seek, read, flush, truncate, close, sync, count_
};

struct odb_fault_plan {
  // 0: never fail; N: the Nth operation from now fails.
  uint64_t countdown[static_cast<unsigned>(odb_fault_kind::count_)] = {};
  // After the first failure of a kind, fail every later one of that kind too.
  bool repeat[static_cast<unsigned>(odb_fault_kind::count_)] = {};
  // Bytes of a failing platform write that still reach the file.
  uint32_t short_write_keep = 0;
  // The short write is partial success rather than an error.
  bool short_write_continues = false;
  // Operations seen, failed or not, per kind.
  uint64_t seen[static_cast<unsigned>(odb_fault_kind::count_)] = {};
  // Failures injected, per kind.
  uint64_t injected[static_cast<unsigned>(odb_fault_kind::count_)] = {};
};

// Null in normal use. Tests point it at their plan.
extern odb_fault_plan* odb_active_fault_plan;

bool odb_fault_fire_slow(odb_fault_kind kind);

// True when the operation of this kind that is about to happen must fail.
inline bool odb_fault_fires(odb_fault_kind kind) {
  if (odb_active_fault_plan == nullptr) return false;
  return odb_fault_fire_slow(kind);
}

}  // namespace odb

#endif  // XFERDB_CORE_FAULT_INJECTION_H_
