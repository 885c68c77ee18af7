// SPDX-License-Identifier: MIT
// Elements by a 32-bit key (a type, a data size): a hash table of element
// numbers over an array of the elements, with the element asked for last
// remembered, since the same key is mostly asked for several times in a row.
//
// Element numbers never change. Elements move when the array grows, so a
// pointer to one stays good only until the next odb_word_map_make of a new
// key. All-zero is a valid empty map. odb_word_map_make may raise
// ODB_E_NO_MEMORY; finding never allocates.
#ifndef XFERDB_INDEX_WORD_MAP_H_
#define XFERDB_INDEX_WORD_MAP_H_

#include <cstdint>

#include "xferdb/index/hash_table.h"
#include "xferdb/index/lookup_slots.h"
#include "xferdb/index/sorted_sequences.h"

namespace odb {

template <class T>
struct odb_word_map {
  odb_hash_table<odb_word_slot> index;  // key -> 1 + element number
  odb_array<T> elements;
  odb_word_slot last;  // the element asked for last; value 0: none
};

// The element of the key, or null.
template <class T>
T* odb_word_map_find(odb_word_map<T>& map, uint32_t key) {
  if (map.last.value != 0 && map.last.key == key) return &map.elements.data[map.last.value - 1];
  const odb_word_slot* slot = odb_table_find(map.index, odb_word_probe(key));
  if (slot == nullptr) return nullptr;
  map.last = *slot;
  return &map.elements.data[slot->value - 1];
}

// The element of the key, made from `made` when there is none.
template <class T>
T& odb_word_map_make(odb_word_map<T>& map, uint32_t key, const T& made) {
  if (T* element = odb_word_map_find(map, key)) return *element;
  odb_table_reserve(map.index);
  odb_array_reserve(map.elements, 1);
  map.elements.data[map.elements.size++] = made;
  odb_table_insert(map.index, odb_word_slot{key, map.elements.size});
  return map.elements.data[map.elements.size - 1];
}

// Releases the map's own blocks; the caller releases what its elements hold
// first.
template <class T>
void odb_word_map_release(odb_word_map<T>& map) {
  odb_array_release(map.elements);
  odb_table_release(map.index);
  map = odb_word_map<T>{};
}

}  // namespace odb

#endif  // XFERDB_INDEX_WORD_MAP_H_
