// SPDX-License-Identifier: MIT
#include "xferdb/index/record_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "xferdb/core/call_frame.h"
#include "xferdb/core/memory.h"

namespace odb {
namespace {

// A count, not the greatest sequence: 2^31 entries take the numbers 0 to 2^31 - 1, which just fill
// the 31-bit field.
constexpr uint64_t kMostEntries = uint64_t{1} << 31;

// Growing and freeing both size a chunk through here, so first_chunk must not change while any
// chunk exists.
uint32_t chunk_size(const odb_record_index& index, uint32_t chunk) {
  return odb_index_layout::chunk_size(index.first_chunk, chunk);
}

}  // namespace

bool odb_record_matches(const odb_record_entry& entry, const odb_record_key& key) {
  return (entry.flags & ODB_RECORD_DELETED) == 0 && entry.lost == 0 &&
         entry.object_type == key.object_type &&
         (key.object_id == 0 || entry.object_id == key.object_id) &&
         (key.attribute_id == 0 || entry.attribute_id == key.attribute_id);
}

// The sequence stays 0 until odb_index_add numbers the stored copy. The offset is narrowed to 32
// bits, so it must be below 2^31.
odb_record_entry odb_entry_from_header(const odb_record_header& header, int64_t record_offset) {
  odb_record_entry entry{};
  entry.header_size = header.header_size;
  entry.flags = header.flags;
  entry.object_type = header.object_type;
  entry.object_id = header.object_id;
  entry.attribute_id = header.attribute_id;
  entry.data_size = header.data_size;
  entry.record_offset = static_cast<int32_t>(record_offset);
  return entry;
}

void odb_index_grow(odb_record_index& index) {
  if (index.chunk_count == index.chunk_slots) {
    const uint32_t slots = index.chunk_slots == 0 ? 16 : index.chunk_slots * 2;
    auto* table = static_cast<odb_record_entry**>(odb_alloc_zeroed(slots * sizeof(void*)));
    if (index.chunk_count > 0) {
      // Only the table of pointers is copied; the chunks stay put, which keeps pointers to entries
      // valid.
      std::memcpy(table, index.chunks, index.chunk_count * sizeof(void*));
    }
    odb_release(index.chunks, std::size_t{index.chunk_slots} * sizeof(void*));
    index.chunks = table;
    index.chunk_slots = slots;
  }
  if (index.chunk_count == 0) {
    // Stays 0 without an expectation; one of 5,000,000 is cut to 4,194,304.
    index.first_chunk = std::min(index.expected, ODB_INDEX_FIRST_CHUNK_MAX);
  }
  const uint32_t size = chunk_size(index, index.chunk_count);
  // Sequences have 31 bits: an index of more entries than that is beyond any
  // memory the chunks could take anyway.
  if (uint64_t{index.capacity} + size > kMostEntries) odb_raise(ODB_E_NO_MEMORY);
  index.chunks[index.chunk_count] =
      static_cast<odb_record_entry*>(odb_alloc_zeroed(size * sizeof(odb_record_entry)));
  // The test keeps the unsigned subtraction from wrapping. With 5,000,000 expected and 4,194,304
  // already held, at most 805,696 entries of the next chunk are backed.
  if (index.expected > index.capacity) {
    // The part of the chunk that the expected entries will fill.
    const uint32_t filled = std::min(size, index.expected - index.capacity);
    odb_prefault(index.chunks[index.chunk_count], std::size_t{filled} * sizeof(odb_record_entry));
  }
  // Counted only now, so that if an allocation raises, the index still describes just the chunks
  // it has.
  ++index.chunk_count;
  index.capacity += size;
}

void odb_index_free(odb_record_index& index) {
  for (uint32_t i = 0; i < index.chunk_count; ++i) {
    odb_release(index.chunks[i], std::size_t{chunk_size(index, i)} * sizeof(odb_record_entry));
  }
  odb_release(index.chunks, std::size_t{index.chunk_slots} * sizeof(void*));
  // Must come last, as the sizes released above are worked out from first_chunk and chunk_slots.
  index = odb_record_index{};
}

}  // namespace odb
