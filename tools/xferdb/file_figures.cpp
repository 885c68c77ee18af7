// SPDX-License-Identifier: MIT
#include "file_figures.h"

namespace xferdb_tool {

// Adds up one walk over a file's records: record() sorts each into deleted, object or attribute
// and updates the totals, while objects() and orphans() derive their answers from what it stored,
// so they are complete only after the walk.
void file_figures::record(const raw_record& r) {
  ++records;
  const uint64_t extent = static_cast<uint64_t>(r.end - r.offset);
  if (!r.live()) {
    ++deleted;
    deleted_bytes += extent;
    auto& slot = deleted_by_size[r.header.data_size];
    ++slot.first;
    slot.second += extent;
    return;
  }
  ++live;
  if (r.is_object()) {
    ++objects_of_type[r.header.object_type];
    objects_.insert({r.header.object_type, r.header.object_id});
    return;
  }
  ++attributes;
  attribute_bytes += r.header.data_size;
  attribute_owners_.push_back({r.header.object_type, r.header.object_id});
  if (!has_largest || r.header.data_size > largest.header.data_size) {
    largest = r;
    has_largest = true;
  }
}

uint64_t file_figures::objects() const {
  uint64_t n = 0;
  for (const auto& [type, count] : objects_of_type) n += count;
  return n;
}

// Ownership is settled here and not in record(), since an attribute may precede its object in the
// file. An object record missing for three attributes counts three.
uint64_t file_figures::orphans() const {
  uint64_t n = 0;
  for (const auto& owner : attribute_owners_) n += objects_.count(owner) == 0 ? 1 : 0;
  return n;
}

}  // namespace xferdb_tool
