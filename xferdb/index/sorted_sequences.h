// SPDX-License-Identifier: MIT
// The containers of the lookup tables: a growable array, an object's records
// (a small vector held in place up to six), sorted sequences of record numbers
// over either, and max-heaps over the array.
//
// Why not std::vector: the tables live inside the handle, a trivial block that
// is allocated zero-filled and freed without destructors, so an all-zero
// container must be a valid empty one; memory comes from odb_alloc_zeroed,
// which raises ODB_E_NO_MEMORY instead of throwing std::bad_alloc and maps
// large blocks apart from the heap (docs/design.md). The element types are
// trivially copyable, so growth is one memcpy.
//
// Room is made by the *_reserve functions, which may raise; the sorted and
// heap operations after them never allocate.
#ifndef XFERDB_INDEX_SORTED_SEQUENCES_H_
#define XFERDB_INDEX_SORTED_SEQUENCES_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "xferdb/core/memory.h"

namespace odb {

template <class T>
struct odb_array {
  T* data;
  uint32_t size;
  uint32_t capacity;
};

// The live record sequences of one object, ascending. Most objects have a
// few records: up to kInPlace of them are held in the group itself, without a
// block of their own.
struct odb_object_records {
  static constexpr uint32_t kInPlace = 6;
  uint32_t size;
  uint32_t capacity;  // at most kInPlace while the sequences are held in place
  union {
    uint32_t in_place[kInPlace];
    uint32_t* block;
  };
  uint32_t* data() { return capacity > kInPlace ? block : in_place; }
  const uint32_t* data() const { return capacity > kInPlace ? block : in_place; }
};

template <class T>
void odb_array_reserve(odb_array<T>& array, uint32_t extra) {
  if (array.size + extra <= array.capacity) return;
  const uint32_t capacity = std::max({array.capacity * 2, array.size + extra, 4u});
  T* data = static_cast<T*>(odb_alloc_zeroed(std::size_t{capacity} * sizeof(T)));
  if (array.size > 0) std::memcpy(data, array.data, std::size_t{array.size} * sizeof(T));
  odb_release(array.data, std::size_t{array.capacity} * sizeof(T));
  array.data = data;
  array.capacity = capacity;
}

template <class T>
void odb_array_release(odb_array<T>& array) {
  odb_release(array.data, std::size_t{array.capacity} * sizeof(T));
  array = odb_array<T>{};
}

// An object's records: in place while they fit, then in a block that grows.
inline void odb_records_reserve(odb_object_records& records, uint32_t extra) {
  const uint32_t room = std::max(records.capacity, odb_object_records::kInPlace);
  if (records.size + extra <= room) return;
  const uint32_t capacity = std::max(room * 2, records.size + extra);
  uint32_t* block = static_cast<uint32_t*>(odb_alloc_zeroed(std::size_t{capacity} * sizeof(uint32_t)));
  if (records.size > 0) std::memcpy(block, records.data(), std::size_t{records.size} * sizeof(uint32_t));
  if (records.capacity > odb_object_records::kInPlace) {
    odb_release(records.block, std::size_t{records.capacity} * sizeof(uint32_t));
  }
  records.block = block;
  records.capacity = capacity;
}

inline void odb_records_release(odb_object_records& records) {
  if (records.capacity > odb_object_records::kInPlace) {
    odb_release(records.block, std::size_t{records.capacity} * sizeof(uint32_t));
  }
  records = odb_object_records{};
}

// --- sorted sequences: a growable array, or an object's records -------------

inline uint32_t* odb_sequences(odb_array<uint32_t>& array) { return array.data; }
inline const uint32_t* odb_sequences(const odb_array<uint32_t>& array) { return array.data; }
inline uint32_t* odb_sequences(odb_object_records& records) { return records.data(); }
inline const uint32_t* odb_sequences(const odb_object_records& records) { return records.data(); }

template <class Sorted>
uint32_t odb_lower_bound(const Sorted& array, uint32_t value) {
  const uint32_t* data = odb_sequences(array);
  return static_cast<uint32_t>(std::lower_bound(data, data + array.size, value) - data);
}

// Inserts value in order; room must be reserved. False when already there.
// Most values come in ascending order and go at the end.
template <class Sorted>
bool odb_sorted_insert(Sorted& array, uint32_t value) {
  uint32_t* data = odb_sequences(array);
  if (array.size == 0 || data[array.size - 1] < value) {
    data[array.size++] = value;
    return true;
  }
  const uint32_t at = odb_lower_bound(array, value);
  if (at < array.size && data[at] == value) return false;
  std::memmove(data + at + 1, data + at, std::size_t{array.size - at} * sizeof(uint32_t));
  data[at] = value;
  ++array.size;
  return true;
}

template <class Sorted>
void odb_sorted_erase(Sorted& array, uint32_t value) {
  uint32_t* data = odb_sequences(array);
  const uint32_t at = odb_lower_bound(array, value);
  if (at == array.size || data[at] != value) return;
  std::memmove(data + at, data + at + 1, std::size_t{array.size - at - 1} * sizeof(uint32_t));
  --array.size;
}

// Index of the greatest value at or below limit, or -1. A search from the
// head of the list (most of them) has every value at or below it.
template <class Sorted>
int64_t odb_at_or_below(const Sorted& array, uint32_t limit) {
  const uint32_t* data = odb_sequences(array);
  if (array.size > 0 && data[array.size - 1] <= limit) return int64_t{array.size} - 1;
  const uint32_t* end = std::upper_bound(data, data + array.size, limit);
  return static_cast<int64_t>(end - data) - 1;
}

// --- max-heaps of sequence numbers: the top is the greatest -----------------

// Room must be reserved.
inline void odb_heap_push(odb_array<uint32_t>& heap, uint32_t value) {
  heap.data[heap.size++] = value;
  std::push_heap(heap.data, heap.data + heap.size);
}

inline void odb_heap_pop(odb_array<uint32_t>& heap) {
  std::pop_heap(heap.data, heap.data + heap.size);
  --heap.size;
}

}  // namespace odb

#endif  // XFERDB_INDEX_SORTED_SEQUENCES_H_
