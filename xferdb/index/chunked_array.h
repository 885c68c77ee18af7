// SPDX-License-Identifier: MIT
// An array of trivially copyable elements kept in chunks (placed by
// index/chunk_layout.h) that never move: an element's address stays good
// until the array is freed, and the array grows a chunk at a time, never
// holding an old and a new block at once or copying what it holds.
//
// All-zero is a valid empty array, and a new chunk is zero-filled, so new
// elements read as zero. Room is made by odb_chunked_reserve, which may raise
// ODB_E_NO_MEMORY; taking the room (odb_chunked_add) never allocates.
#ifndef XFERDB_INDEX_CHUNKED_ARRAY_H_
#define XFERDB_INDEX_CHUNKED_ARRAY_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "xferdb/core/memory.h"
#include "xferdb/index/chunk_layout.h"

namespace odb {

template <class T, class Layout>
struct odb_chunked_array {
  T** chunks;
  uint32_t chunk_slots;  // capacity of the chunk table
  uint32_t chunk_count;
  uint32_t capacity;     // elements the chunks hold
  uint32_t count;        // elements in use
  uint32_t first_chunk;  // size of chunk 0 when sized from an estimate, else 0
};

template <class T, class Layout>
T* odb_chunked_at(const odb_chunked_array<T, Layout>& array, uint32_t n) {
  const odb_chunk_place place = Layout::place_of(array.first_chunk, n);
  return &array.chunks[place.chunk][place.at];
}

// Sizes the first chunk, of at most `most` elements, from an estimate made
// before the first element was added; later it changes nothing.
template <class T, class Layout>
void odb_chunked_expect(odb_chunked_array<T, Layout>& array, uint32_t elements, uint32_t most) {
  if (array.chunk_count == 0) array.first_chunk = std::min(elements, most);
}

// Room for one more element.
template <class T, class Layout>
void odb_chunked_reserve(odb_chunked_array<T, Layout>& array) {
  if (array.count < array.capacity) return;
  if (array.chunk_count == array.chunk_slots) {
    const uint32_t slots = array.chunk_slots == 0 ? 16 : array.chunk_slots * 2;
    auto* table = static_cast<T**>(odb_alloc_zeroed(std::size_t{slots} * sizeof(T*)));
    if (array.chunk_count > 0) std::memcpy(table, array.chunks, array.chunk_count * sizeof(T*));
    odb_release(array.chunks, std::size_t{array.chunk_slots} * sizeof(T*));
    array.chunks = table;
    array.chunk_slots = slots;
  }
  const uint32_t size = Layout::chunk_size(array.first_chunk, array.chunk_count);
  T* chunk = static_cast<T*>(odb_alloc_zeroed(std::size_t{size} * sizeof(T)));
  // Elements are added in order, so a chunk is filled whole: its pages are
  // backed in one call rather than a page fault each.
  odb_prefault(chunk, std::size_t{size} * sizeof(T));
  array.chunks[array.chunk_count] = chunk;
  ++array.chunk_count;
  array.capacity += size;
}

// Takes the room made for one more element and returns its number; the
// element is zero.
template <class T, class Layout>
uint32_t odb_chunked_add(odb_chunked_array<T, Layout>& array) {
  return array.count++;
}

template <class T, class Layout>
void odb_chunked_free(odb_chunked_array<T, Layout>& array) {
  for (uint32_t i = 0; i < array.chunk_count; ++i) {
    odb_release(array.chunks[i], std::size_t{Layout::chunk_size(array.first_chunk, i)} * sizeof(T));
  }
  odb_release(array.chunks, std::size_t{array.chunk_slots} * sizeof(T*));
  array = odb_chunked_array<T, Layout>{};
}

}  // namespace odb

#endif  // XFERDB_INDEX_CHUNKED_ARRAY_H_
