// SPDX-License-Identifier: MIT
// odb_lookup_make_view (index/lookup_tables.h): an object's live records as a
// view, from the object slot's hints when they check out, else from its group.
#include <cstdint>

#include "xferdb/core/prefetch.h"
#include "xferdb/file/file_format.h"
#include "xferdb/index/lookup_tables.h"

namespace odb {
namespace {

// The cache lines of entries fetched for a view: the records of an object of
// a few attributes. A view fetches them from a smaller table on than a walk
// fetches slots: the entries, some 9 times as many bytes as the slots, have
// outgrown the nearest cache by then (measured: a fifth off a get at 10^4
// objects, where the walk's fetch only cost time).
constexpr int kViewPrefetchLines = 3;
// And of the file's bytes: the records of an object of a few small values.
constexpr int kViewPrefetchFileLines = 4;
constexpr uint32_t kViewPrefetchFromSlots = uint32_t{1} << 14;

// In a table larger than the caches, the entries and the value each wait
// for memory: the entries and the file's bytes from the slot's hints on (an
// object's records are mostly written one after another) are fetched at
// once, before the view checks the entries or reads the group. Always inline
// (core/prefetch.h).
ODB_ALWAYS_INLINE void prefetch_from_hints(const odb_lookup_tables& t,
                                           const odb_record_index& index,
                                           const odb_file_cache& cache,
                                           const odb_pair_slot& slot) {
  if (t.object_index.capacity < kViewPrefetchFromSlots) return;
  if (slot.first_sequence_hint != 0 && slot.first_sequence_hint <= index.count) {
    odb_prefetch_lines(odb_index_at(index, slot.first_sequence_hint - 1), kViewPrefetchLines);
  }
  if (slot.offset_hint != 0) {
    if (const uint8_t* bytes = cache.held_at(int64_t{slot.offset_hint} - 1, 1)) {
      odb_prefetch_lines(bytes, kViewPrefetchFileLines);
    }
  }
}

// The view of the slot's object from its hints alone, without its group:
// when the entries from the first hint on, as many as the object has live
// records, are all live records of the object, they are all of its live
// records. False otherwise (the view is then left to the group).
inline bool view_from_hints(const odb_record_index& index, const odb_pair_slot& slot,
                            odb_object_view& view) {
  const uint32_t live = slot.live;
  if (live == 0 || live > odb_object_view::kRecords || slot.first_sequence_hint == 0 ||
      slot.first_sequence_hint > index.count || live > index.count - (slot.first_sequence_hint - 1)) {
    return false;
  }
  // An object's records rarely straddle two chunks of the index; when they
  // do, the group answers.
  odb_record_entry* run = odb_index_run(index, slot.first_sequence_hint - 1, live);
  if (run == nullptr) return false;
  for (uint32_t i = 0; i < live; ++i) {
    odb_record_entry* e = run + i;
    if ((e->flags & ODB_RECORD_DELETED) != 0 || e->lost != 0 || e->object_id != slot.object_id ||
        e->object_type != slot.object_type) {
      return false;
    }
    view.records[live - 1 - i] = e;
  }
  view.count = live;
  return true;
}

}  // namespace

bool odb_lookup_make_view(odb_lookup_tables& t, const odb_record_index& index,
                          const odb_file_cache& cache, uint32_t object_type, uint32_t object_id,
                          odb_object_view& view) {
  view.stamp = 0;
  view.count = 0;
  const odb_object_group* group = odb_last_object_group(t, object_type, object_id);
  if (group == nullptr) {
    if (const odb_pair_slot* slot =
            odb_table_find(t.object_index, odb_pair_probe(object_type, object_id))) {
      prefetch_from_hints(t, index, cache, *slot);
      odb_lookup_remember_object(t, *slot, slot);
      if (view_from_hints(index, *slot, view)) {
        view.stamp = t.changes + 1;
        return true;
      }
      group = &t.objects.data[slot->value - 1];
    }
  }
  if (group != nullptr) {
    const odb_object_records& records = group->records;
    if (records.size > odb_object_view::kRecords) return false;
    const uint32_t* sequences = records.data();
    for (uint32_t i = 0; i < records.size; ++i) {
      view.records[i] = odb_index_at(index, sequences[records.size - 1 - i]);
    }
    view.count = records.size;
  }
  view.stamp = t.changes + 1;
  return true;
}

}  // namespace odb
