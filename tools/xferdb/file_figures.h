// SPDX-License-Identifier: MIT
// The figures of a database file that stat prints and view shows: records
// live and deleted, objects per type, attributes and the bytes of their
// values, free slots by data size, attributes without their object record,
// and the largest value. Gathered by one walk over the record headers.
#ifndef XFERDB_TOOLS_FILE_FIGURES_H_
#define XFERDB_TOOLS_FILE_FIGURES_H_

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "raw_file.h"

namespace xferdb_tool {

struct file_figures : record_visitor {
  uint64_t records = 0;
  uint64_t live = 0;
  std::map<uint32_t, uint64_t> objects_of_type;
  uint64_t attributes = 0;
  uint64_t attribute_bytes = 0;
  uint64_t deleted = 0;
  uint64_t deleted_bytes = 0;                                         // headers and data
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> deleted_by_size;  // count, bytes
  bool has_largest = false;
  raw_record largest;
  int damaged_stretches = 0;

  void record(const raw_record& r) override;
  void damaged(const damage&) override { ++damaged_stretches; }

  uint64_t objects() const;
  // Live attribute records whose object has no live object record.
  uint64_t orphans() const;

 private:
  std::set<std::pair<uint32_t, uint32_t>> objects_;
  std::vector<std::pair<uint32_t, uint32_t>> attribute_owners_;
};

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_FILE_FIGURES_H_
