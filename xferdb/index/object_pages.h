// SPDX-License-Identifier: MIT
// The object slots: one 8-byte slot per object id, saying where the object's
// live records are in the index, in pages of sixteen consecutive ids of one
// type.
//
// Ids of a type mostly come dense (the library gives each new object one
// more than the greatest), so a page is mostly full: an object costs its slot
// and a sixteenth of the page's place in a type's directory, an array of
// page numbers by id / 16, where a hash table of objects at half load cost
// 48 bytes and more. Pages of ids too far apart for a directory are found
// through a hash table instead. Pages lie in
// chunks that never move (index/chunk_layout.h): a slot's address stays good
// for the life of the tables, and the pages grow without an old and a new
// block at once. A page is never given back before the tables are freed.
//
// A slot's `records` names the object's live records in one of two ways:
//  - a run: every live record of the object lies in a span of at most
//    ODB_RUN_MAX_SPAN entries of the index, whose first and last entries are
//    live records of the object; the entries between may be anything. Most
//    objects are a run: their records are written or loaded one after another.
//  - a group (odb_object_group in lookup_tables.h): the sorted sequences of
//    its live records, for an object whose records lie further apart.
// Room is made by odb_pages_reserve, which may raise ODB_E_NO_MEMORY; making
// a slot afterwards never allocates.
#ifndef XFERDB_INDEX_OBJECT_PAGES_H_
#define XFERDB_INDEX_OBJECT_PAGES_H_

#include <cstdint>

#include "xferdb/index/chunk_layout.h"
#include "xferdb/index/chunked_array.h"
#include "xferdb/index/hash_table.h"
#include "xferdb/index/lookup_slots.h"
#include "xferdb/index/sorted_sequences.h"
#include "xferdb/index/word_map.h"

namespace odb {

struct odb_object_slot {
  uint32_t records;  // 0: no live record; else a run or a group (below)
  // 1 + the file offset of the record that made the object's records
  // non-empty, or 0: where its bytes are likely to lie, fetched ahead by a
  // view. No answer depends on it.
  uint32_t offset_hint;
};

inline constexpr uint32_t ODB_PAGE_IDS = 16;
struct odb_object_page {
  odb_object_slot slots[ODB_PAGE_IDS];
};

// --- what `records` holds ----------------------------------------------------

inline constexpr uint32_t ODB_RECORDS_GROUP = 0x80000000u;  // set: a group number
inline constexpr uint32_t ODB_RUN_SPAN_SHIFT = 27;
inline constexpr uint32_t ODB_RUN_FIRST_MASK = (uint32_t{1} << ODB_RUN_SPAN_SHIFT) - 1;
inline constexpr uint32_t ODB_RUN_MAX_SPAN = 16;

struct odb_run {
  uint32_t first;  // sequence of its first entry
  uint32_t last;   // sequence of its last entry
};

inline bool odb_records_are_group(uint32_t records) { return (records & ODB_RECORDS_GROUP) != 0; }
inline uint32_t odb_group_number(uint32_t records) { return records & ~ODB_RECORDS_GROUP; }
inline uint32_t odb_group_records(uint32_t group) { return group | ODB_RECORDS_GROUP; }
// The run of `records`, which must be a run (neither 0 nor a group).
inline odb_run odb_run_of(uint32_t records) {
  const uint32_t first = (records & ODB_RUN_FIRST_MASK) - 1;
  return {first, first + (records >> ODB_RUN_SPAN_SHIFT)};
}
// Whether the sequences first..last (first <= last) can be a run.
inline bool odb_run_fits(uint32_t first, uint32_t last) {
  return last - first < ODB_RUN_MAX_SPAN && last < ODB_RUN_FIRST_MASK - 1;
}
inline uint32_t odb_run_records(uint32_t first, uint32_t last) {
  return (first + 1) | (last - first) << ODB_RUN_SPAN_SHIFT;
}

// --- the pages -----------------------------------------------------------------

// Pages double from 4 (512 bytes) up to 16384 (2 MiB) a chunk: a chunk of 2
// MiB is mapped on its own and backed by one large page (core/memory.h).
using odb_page_layout = odb_chunk_layout<2, 13>;

// The pages of one type by id block (object id / 16): 1 + the page number,
// or 0 when the block's page is not here (it may then be in the table). A
// page goes here when its block is below twice the type's pages so far (and
// a little more), so a directory never takes more than 8 bytes a page, and a
// type of dense ids has all of its pages here.
struct odb_id_directory {
  odb_array<uint32_t> pages_by_block;  // size: one past the greatest block here
  uint32_t pages;                      // the type's pages, here or in the table
};

struct odb_object_pages {
  odb_hash_table<odb_block_slot> blocks;          // pages in no directory
  odb_word_map<odb_id_directory> directories;     // by type
  odb_chunked_array<odb_object_page, odb_page_layout> store;
  // The page found last: an object's neighbours by id come next, mostly.
  uint32_t last_type;
  uint32_t last_block;
  odb_object_page* last_page;  // null: none
};

inline odb_object_page* odb_page_at(const odb_object_pages& pages, uint32_t page) {
  return odb_chunked_at(pages.store, page);
}

// The slot of (type, id), or null when its page does not exist. Inline: most
// lookups ask for the page asked for last.
odb_object_slot* odb_find_page_slot(odb_object_pages& pages, uint32_t object_type,
                                    uint32_t object_id);
inline odb_object_slot* odb_find_object_slot(odb_object_pages& pages, uint32_t object_type,
                                             uint32_t object_id) {
  if (pages.last_page != nullptr && pages.last_block == object_id / ODB_PAGE_IDS &&
      pages.last_type == object_type) {
    return &pages.last_page->slots[object_id % ODB_PAGE_IDS];
  }
  return odb_find_page_slot(pages, object_type, object_id);
}

// Room for the page of (type, id), when it does not exist yet.
void odb_pages_reserve(odb_object_pages& pages, uint32_t object_type, uint32_t object_id);
// The slot of (type, id), its page made when there is none; room must be
// reserved.
odb_object_slot& odb_make_object_slot(odb_object_pages& pages, uint32_t object_type,
                                      uint32_t object_id);
// For the open's load, which estimates the objects of the file: room for
// this many pages in all, made at once; and room for this many pages of a
// type in its directory.
void odb_pages_presize(odb_object_pages& pages, uint32_t count);
void odb_pages_presize_type(odb_object_pages& pages, uint32_t object_type, uint32_t count);
void odb_pages_free(odb_object_pages& pages);

}  // namespace odb

#endif  // XFERDB_INDEX_OBJECT_PAGES_H_
