// SPDX-License-Identifier: MIT
// Tables beside the record index that answer its questions without walking
// the whole list.
//
// The index's list runs from the record nearest the end of the file to the
// one nearest its start: "the first match from here" means the matching live
// entry with the greatest sequence number at or below the start.
// The tables hold sequence numbers and answer in constant or logarithmic time:
//  - objects: the live records of one (type, id), from its object slot
//    (index/object_pages.h): a run of at most 16 entries, scanned, or a group
//    of sorted sequences; an exact (type, id, attribute) is found among them,
//    by a short scan while the object has few records and through a table of
//    keys once its group has many;
//  - types: the object records of one type, sorted (entries that stopped
//    matching are skipped and swept out now and then), and the greatest
//    object id of the type other than 0xFFFFFFFF;
//  - free slots: for each data size, the reusable deleted records, the one
//    nearest the end of the file on top.
// Lookups with a wildcard object id and an attribute other than the object's
// own walk the list, as the plain index does.
//
// Every change of the record store keeps the tables in step. Room for an
// insertion is reserved before the file is written, so that once a write went
// through, recording it needs no memory; removals never allocate.
//
// Every entry that becomes live or stops being live (and so every change of
// a live entry's key) passes odb_lookup_add_live, odb_lookup_load_live or
// odb_lookup_remove_live, and each of them counts a change. An object view
// (below) taken between two changes is exact until the next one.
#ifndef XFERDB_INDEX_LOOKUP_TABLES_H_
#define XFERDB_INDEX_LOOKUP_TABLES_H_

#include <cstdint>

#include "xferdb/file/file_cache.h"
#include "xferdb/index/chunked_array.h"
#include "xferdb/index/hash_table.h"
#include "xferdb/index/lookup_slots.h"
#include "xferdb/index/object_pages.h"
#include "xferdb/index/record_index.h"
#include "xferdb/index/sorted_sequences.h"
#include "xferdb/index/word_map.h"
#include "xferdb/xferdb.h"

namespace odb {

// The live records of an object whose records are not a run.
struct odb_object_group {
  odb_object_records records;
  uint32_t keyed;  // 1 when every live key of it is in the key table
};
// Groups double from 4 a chunk up to 4096 (144 KiB); they never move.
using odb_group_layout = odb_chunk_layout<2, 11>;

struct odb_type_group {
  odb_array<uint32_t> objects;  // object record sequences, ascending
  uint32_t stale;               // how many of them no longer match
  uint32_t greatest_known;      // 1 when greatest_id is right
  int64_t greatest_id;          // -1: no object with an id other than 0xFFFFFFFF
  uint32_t walk_hint;           // where the next step of a walk is likely to be
};

struct odb_free_slots {
  odb_array<uint32_t> heap;  // max-heap of sequences
  uint32_t reserved;         // insertions that room has been made for
};

struct odb_lookup_tables {
  odb_hash_table<odb_key_slot> keys;
  odb_object_pages objects;            // every object's slot
  // Objects whose records are not a run, by group number.
  odb_chunked_array<odb_object_group, odb_group_layout> groups;
  // A block for the sequences of a run that becomes a group: a record added
  // to a run can need one, and recording it must not allocate. Made by
  // odb_lookup_reserve_live, taken by the run that needs it.
  uint32_t* spare_sequences;
  odb_word_map<odb_type_group> types;       // by type
  odb_word_map<odb_free_slots> free_slots;  // by data size
  // The object looked up last, and its slot: the records of one object
  // usually come one after another. Slots never move.
  uint32_t last_object_type;
  uint32_t last_object_id;
  odb_object_slot* last_object;
  // Changes to the set of live entries so far; never goes back, not even
  // when the tables are freed.
  uint64_t changes;
};

// The most sequences of a run that becomes a group: a full run and the new
// record.
inline constexpr uint32_t ODB_SPARE_SEQUENCES = ODB_RUN_MAX_SPAN + 1;

// The live records of one object, newest first (list order), as the tables
// held them when the view was taken. A reader that holds one answers the
// object's lookups from it without a search while the view is current: the
// entries themselves never move, and their sizes and offsets are read from
// them at the time of use, so only a change of what is live can make a view
// wrong, and that ends it.
struct odb_object_view {
  static constexpr uint32_t kRecords = 8;
  uint64_t stamp;  // the tables' changes + 1 when taken; 0: none
  uint32_t count;
  odb_record_entry* records[kRecords];
};

// Takes the view of (type, id), whose id is not the wildcard 0. False when
// the object has more records than a view holds (the view is then none).
// The cache holds the handle's file bytes, whose part at the object is
// fetched ahead.
bool odb_lookup_make_view(odb_lookup_tables& tables, const odb_record_index& index,
                          const odb_file_cache& cache, uint32_t object_type, uint32_t object_id,
                          odb_object_view& view);
// Whether nothing became live or stopped being live since the view was taken.
inline bool odb_lookup_view_current(const odb_lookup_tables& tables,
                                    const odb_object_view& view) {
  return view.stamp == tables.changes + 1;
}

// Room for one more live record with this exact key.
void odb_lookup_reserve_live(odb_lookup_tables& tables, uint32_t object_type, uint32_t object_id,
                             uint32_t attribute_id);
// The entry is live now (loaded, appended or written into a slot).
void odb_lookup_add_live(odb_lookup_tables& tables, const odb_record_index& index,
                         const odb_record_entry& entry);
// The live record with this header is no longer live (its entry may already
// hold the new header).
void odb_lookup_remove_live(odb_lookup_tables& tables, const odb_record_index& index,
                            const odb_record_entry& was);

// The slot of (type, id), or null when its page does not exist. The object
// looked up last costs no lookup: most calls ask for the object of the call
// before (a context's records one after another).
inline odb_object_slot* odb_lookup_object_slot(odb_lookup_tables& tables, uint32_t object_type,
                                               uint32_t object_id) {
  if (tables.last_object != nullptr && tables.last_object_id == object_id &&
      tables.last_object_type == object_type) {
    return tables.last_object;
  }
  odb_object_slot* slot = odb_find_object_slot(tables.objects, object_type, object_id);
  if (slot != nullptr) {
    tables.last_object_type = object_type;
    tables.last_object_id = object_id;
    tables.last_object = slot;
  }
  return slot;
}

// For the open's scan, which adds the records in file order: enters a live
// entry that is already in the index, with the same result as
// odb_lookup_reserve_live followed by odb_lookup_add_live.
// Inline: the scan enters most records through the first test, a further
// record of the object entered just before (an object's records usually lie
// together), which joins its run: its sequence is the greatest so far. The
// rest of the cases go to odb_lookup_load_live_general.
void odb_lookup_load_live_general(odb_lookup_tables& tables, const odb_record_index& index,
                                  const odb_record_entry& entry);
inline void odb_lookup_load_live(odb_lookup_tables& tables, const odb_record_index& index,
                                 const odb_record_entry& entry) {
  odb_object_slot* slot = tables.last_object;
  if (slot != nullptr && entry.attribute_id != ODB_ATTR_OBJECT &&
      tables.last_object_id == entry.object_id && tables.last_object_type == entry.object_type &&
      slot->records != 0 && !odb_records_are_group(slot->records)) {
    const odb_run run = odb_run_of(slot->records);
    if (odb_run_fits(run.first, entry.sequence)) {
      slot->records = odb_run_records(run.first, entry.sequence);
      ++tables.changes;
      return;
    }
  }
  odb_lookup_load_live_general(tables, index, entry);
}

// The open's estimate of the objects of one type.
struct odb_type_estimate {
  uint32_t object_type;
  uint32_t objects;
};
inline constexpr uint32_t ODB_PRESIZE_TYPES = 8;

// Room for this many objects in all, and for each of the estimated types
// its objects, made at once: the open's scan, which can tell about how many
// objects the file holds, so spares the tables the steps of growing to that
// size, and the room left over that growing by steps leaves. The objects are
// taken to have dense ids (pages of sixteen full). Raises ODB_E_NO_MEMORY.
void odb_lookup_presize(odb_lookup_tables& tables, uint32_t objects,
                        const odb_type_estimate* types, uint32_t type_count);

// Room for one more free slot of this data size, on top of the room made
// before: a call that deletes several records makes room for all of them
// before it deletes the first.
void odb_lookup_reserve_free(odb_lookup_tables& tables, uint32_t data_size);
// The entry is a reusable free slot now.
void odb_lookup_add_free(odb_lookup_tables& tables, const odb_record_entry& entry);
// The free slot of this size nearest the end of the file, or null.
odb_record_entry* odb_lookup_free_slot(odb_lookup_tables& tables, const odb_record_index& index,
                                       uint32_t data_size);
// Takes that slot out of the free slots.
void odb_lookup_pop_free(odb_lookup_tables& tables, uint32_t data_size);

// The first live entry matching the key at or below `start` in list order, or
// null. Null start gives null.
odb_record_entry* odb_lookup_find(odb_lookup_tables& tables, const odb_record_index& index,
                                  const odb_record_entry* start, const odb_record_key& key);

// The first live object record of the type at or below the entry with
// sequence `limit` (below count) in list order, or null: a step of an object
// walk, the same as odb_lookup_find with the key (type, 0, ODB_ATTR_OBJECT)
// from that entry, without reading the entry.
odb_record_entry* odb_lookup_find_object(odb_lookup_tables& tables, const odb_record_index& index,
                                         uint32_t object_type, uint32_t limit);

// The greatest id of a live object of the type other than 0xFFFFFFFF, or -1.
int64_t odb_lookup_greatest_object_id(odb_lookup_tables& tables, const odb_record_index& index,
                                      uint32_t object_type);

void odb_lookup_free(odb_lookup_tables& tables);

}  // namespace odb

#endif  // XFERDB_INDEX_LOOKUP_TABLES_H_
