// SPDX-License-Identifier: MIT
// odb_lookup_make_view (index/lookup_tables.h): an object's live records as a
// view, from the entries of its run, or from its group.
#include <cstdint>

#include "xferdb/core/prefetch.h"
#include "xferdb/file/file_format.h"
#include "xferdb/index/lookup_tables.h"

namespace odb {
namespace {

// The cache lines of entries fetched for a view: the records of an object of
// a few attributes. A view fetches them from fewer objects on than a walk
// fetches slots: an object's entries, many times the bytes of its slot, have
// outgrown the nearest cache by then (measured: a fifth off a get at 10^4
// objects, where the walk's fetch only cost time).
constexpr int kViewPrefetchLines = 3;
// And of the file's bytes: the records of an object of a few small values.
constexpr int kViewPrefetchFileLines = 4;
constexpr uint32_t kViewPrefetchFromPages = uint32_t{1} << 9;

// In an index larger than the caches, the entries and the value each wait
// for memory: the run's entries and the file's bytes from the slot's hint on
// (an object's records are mostly written one after another) are fetched at
// once, before the view checks the entries. Always inline (core/prefetch.h).
ODB_ALWAYS_INLINE void prefetch_records(const odb_lookup_tables& t, const odb_record_index& index,
                                        const odb_file_cache& cache, const odb_object_slot& slot) {
  if (t.objects.store.count < kViewPrefetchFromPages) return;
  if (!odb_records_are_group(slot.records)) {
    odb_prefetch_lines(odb_index_at(index, odb_run_of(slot.records).first), kViewPrefetchLines);
  }
  if (slot.offset_hint != 0) {
    if (const uint8_t* bytes = cache.held_at(int64_t{slot.offset_hint} - 1, 1)) {
      odb_prefetch_lines(bytes, kViewPrefetchFileLines);
    }
  }
}

// The live records of the run, newest first, into the view; false when they
// are more than a view holds.
bool view_of_run(const odb_record_index& index, odb_run run, uint32_t object_type,
                 uint32_t object_id, odb_object_view& view) {
  uint32_t count = 0;
  // A run rarely straddles two chunks of the index; when it does, each entry
  // is found on its own.
  const uint32_t span = run.last - run.first + 1;
  odb_record_entry* entries = odb_index_run(index, run.first, span);
  for (uint32_t i = span; i-- > 0;) {
    odb_record_entry* e = entries != nullptr ? entries + i : odb_index_at(index, run.first + i);
    if ((e->flags & ODB_RECORD_DELETED) != 0 || e->lost != 0 || e->object_id != object_id ||
        e->object_type != object_type) {
      continue;
    }
    if (count == odb_object_view::kRecords) return false;
    view.records[count++] = e;
  }
  view.count = count;
  return true;
}

}  // namespace

bool odb_lookup_make_view(odb_lookup_tables& t, const odb_record_index& index,
                          const odb_file_cache& cache, uint32_t object_type, uint32_t object_id,
                          odb_object_view& view) {
  view.stamp = 0;
  view.count = 0;
  const odb_object_slot* slot = odb_lookup_object_slot(t, object_type, object_id);
  if (slot != nullptr && slot->records != 0) {
    prefetch_records(t, index, cache, *slot);
    if (!odb_records_are_group(slot->records)) {
      if (!view_of_run(index, odb_run_of(slot->records), object_type, object_id, view)) {
        view.count = 0;
        return false;
      }
    } else {
      const odb_object_records& records =
          odb_chunked_at(t.groups, odb_group_number(slot->records))->records;
      if (records.size > odb_object_view::kRecords) return false;
      const uint32_t* sequences = records.data();
      for (uint32_t i = 0; i < records.size; ++i) {
        view.records[i] = odb_index_at(index, sequences[records.size - 1 - i]);
      }
      view.count = records.size;
    }
  }
  view.stamp = t.changes + 1;
  return true;
}

}  // namespace odb
