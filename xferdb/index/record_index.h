// SPDX-License-Identifier: MIT
// The in-memory index of a database: one entry per record of the file, live
// or deleted.
//
// The index is a list ordered from the record nearest the end of the file to
// the record nearest its start. New entries only ever join at the head: the
// load scan adds records in file order and every later entry is an append at
// the end of the file. So the list order is the reverse of the order in which
// entries were added, and an entry's `sequence` (its number in that order)
// gives its place without a link: the entry after it in the list is the one
// with the sequence before it.
//
// Entries live in chunks owned by the index and are never moved, unlinked or
// freed before the whole index is freed, so a pointer to an entry stays valid
// for the life of the handle.
#ifndef XFERDB_INDEX_RECORD_INDEX_H_
#define XFERDB_INDEX_RECORD_INDEX_H_

#include <bit>
#include <cstdint>

#include "xferdb/file/file_format.h"
#include "xferdb/index/chunk_layout.h"

namespace odb {

struct odb_record_entry {
  // The record's header, as read by the load scan or as last written. Its tag
  // is not kept: the load takes only records of ODB_BLOCK_TAG.
  uint16_t header_size;
  uint16_t flags;
  uint32_t object_type;
  uint32_t object_id;
  uint32_t attribute_id;
  uint32_t data_size;
  // File offset of the record header; its data follows the header.
  int32_t record_offset;
  // The entry's number in the order entries were added, from 0. 31 bits
  // hold it: each entry is a record of a file shorter than 2^31 bytes, and a
  // record takes a byte at least (odb_index_grow refuses more entries).
  uint32_t sequence : 31;
  // Set when a failed flush lost the record before it reached the file: the
  // entry then stands for nothing and never matches.
  uint32_t lost : 1;
};
// The fields of a record header but its tag, then the offset and the
// sequence, without padding: the index of a large file takes as little memory
// as the fields allow (28 bytes an entry, 4 less than with the tag and a
// field of its own for `lost`).
static_assert(sizeof(odb_record_entry) == 28);

// File offset of the record's data.
inline int64_t odb_data_offset(const odb_record_entry& entry) {
  return int64_t{entry.record_offset} + entry.header_size;
}

// A lookup key. object_id 0 and attribute_id 0 match any id; object_type has
// no wildcard. Deleted and lost records never
// match.
struct odb_record_key {
  uint32_t object_type;
  uint32_t object_id;
  uint32_t attribute_id;
};

bool odb_record_matches(const odb_record_entry& entry, const odb_record_key& key);

// The entry's copy of a record header, and back.
odb_record_entry odb_entry_from_header(const odb_record_header& header, int64_t record_offset);
// Inline, as every record written is encoded from its entry.
inline odb_record_header odb_header_of(const odb_record_entry& entry) {
  odb_record_header header{};
  header.tag = ODB_BLOCK_TAG;
  header.header_size = entry.header_size;
  header.flags = entry.flags;
  header.object_type = entry.object_type;
  header.object_id = entry.object_id;
  header.attribute_id = entry.attribute_id;
  header.data_size = entry.data_size;
  return header;
}

// Chunks double from 64 entries up to 2^19 (14 MiB), then stay at that size:
// small databases stay small, large ones need few chunks. From 2 MiB on a
// chunk is mapped on its own and backed by large pages (core/memory.h); a
// chunk of 2^19 entries is 7 large pages exactly, where one of 2^17 (3.5 MiB)
// would leave 1.5 MiB to small pages, a page fault each 4 KiB (measured: the
// build of 10^6 objects of 4 attributes took 18,000 more faults and 8% more
// time). An open that expects a number of entries takes them in one first
// chunk of that size (index/chunk_layout.h), up to ODB_INDEX_FIRST_CHUNK_MAX:
// on a 32-bit build a larger block could find no room in a fragmented
// address space.
inline constexpr uint32_t ODB_INDEX_FIRST_CHUNK_SHIFT = 6;
inline constexpr uint32_t ODB_INDEX_GROWING_CHUNKS = 14;
using odb_index_layout = odb_chunk_layout<ODB_INDEX_FIRST_CHUNK_SHIFT, ODB_INDEX_GROWING_CHUNKS>;
inline constexpr uint32_t ODB_INDEX_LAST_CHUNK_SIZE = odb_index_layout::kLastSize;
inline constexpr uint32_t ODB_INDEX_GROWING_CAPACITY = odb_index_layout::kGrowingCapacity;
inline constexpr uint32_t ODB_INDEX_FIRST_CHUNK_MAX = uint32_t{1} << 22;

struct odb_record_index {
  odb_record_entry** chunks;  // chunk table, grown by doubling
  uint32_t chunk_slots;       // capacity of the chunk table
  uint32_t chunk_count;       // chunks allocated
  uint32_t capacity;          // entries the allocated chunks hold
  uint32_t count;             // entries in use
  // Entries the open expects to add: the chunks it allocates below this are
  // backed at once up to it, since they will be written in full.
  uint32_t expected;
  // The size of chunk 0 when the expectation sized it, else 0; fixed when
  // the first chunk is made.
  uint32_t first_chunk;
};

// Where the entry of a sequence lies in the chunks.
inline odb_chunk_place odb_index_place_of(const odb_record_index& index, uint32_t sequence) {
  return odb_index_layout::place_of(index.first_chunk, sequence);
}

// The entry with the given sequence number; the number must be below count.
// Inline: every lookup and every walk step goes through it.
inline odb_record_entry* odb_index_at(const odb_record_index& index, uint32_t sequence) {
  const odb_chunk_place place = odb_index_place_of(index, sequence);
  return &index.chunks[place.chunk][place.at];
}
// The `count` (1 or more) entries from `sequence` on, when one chunk holds
// them all, so that they lie one after another from the pointer; else null.
// The sequences must be below the index's count.
inline odb_record_entry* odb_index_run(const odb_record_index& index, uint32_t sequence,
                                       uint32_t count) {
  const odb_chunk_place place = odb_index_place_of(index, sequence);
  if (count > place.size - place.at) return nullptr;
  return &index.chunks[place.chunk][place.at];
}
// The head of the list (the record nearest the end of the file), or null.
inline odb_record_entry* odb_index_head(const odb_record_index& index) {
  return index.count == 0 ? nullptr : odb_index_at(index, index.count - 1);
}
// The entry after `entry` in list order, or null at the end of the list.
inline odb_record_entry* odb_index_next(const odb_record_index& index,
                                        const odb_record_entry& entry) {
  return entry.sequence == 0 ? nullptr : odb_index_at(index, entry.sequence - 1);
}

// Makes sure that one more entry can be added without allocating, so that a
// record is never written for an entry that cannot be made. Raises
// ODB_E_NO_MEMORY.
void odb_index_grow(odb_record_index& index);
inline void odb_index_reserve(odb_record_index& index) {
  if (index.count == index.capacity) odb_index_grow(index);
}
// How many entries from sequence `count` on lie one after another in memory
// within the room already made: the rest of the chunk that holds the entry of
// that sequence, up to the capacity. 0 when count is the capacity.
inline uint32_t odb_index_room_in_chunk(const odb_record_index& index) {
  const uint32_t count = index.count;
  if (count >= index.capacity) return 0;
  const odb_chunk_place place = odb_index_place_of(index, count);
  const uint32_t chunk_end = count - place.at + place.size;
  return (chunk_end < index.capacity ? chunk_end : index.capacity) - count;
}
// Adds a copy of `entry` at the head of the list and returns it. Room must
// have been reserved.
inline odb_record_entry* odb_index_add(odb_record_index& index, const odb_record_entry& entry) {
  odb_record_entry* slot = odb_index_at(index, index.count);
  *slot = entry;
  slot->sequence = index.count;
  ++index.count;
  return slot;
}
// Tells the index how many entries are about to be added in a row (the open's
// estimate of the file's records), or 0 when none is known.
inline void odb_index_expect(odb_record_index& index, uint32_t entries) { index.expected = entries; }
// Releases every entry; the index is empty afterwards.
void odb_index_free(odb_record_index& index);

}  // namespace odb

#endif  // XFERDB_INDEX_RECORD_INDEX_H_
