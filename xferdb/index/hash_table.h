// SPDX-License-Identifier: MIT
// An open-addressing hash table of trivially copyable slots, with linear
// probing and at most half of its slots taken.
//
// A slot type names its key and says how it hashes (index/lookup_slots.h):
//  - `value`, a uint32_t field: 0 marks an empty slot, so a zero-filled block
//    is an empty table;
//  - odb_slot_hash(slot) and odb_same_key(a, b), found by argument lookup.
// Room is made by odb_table_reserve, which may raise ODB_E_NO_MEMORY and
// moves every slot; odb_table_insert and odb_table_erase never allocate.
#ifndef XFERDB_INDEX_HASH_TABLE_H_
#define XFERDB_INDEX_HASH_TABLE_H_

#include <bit>
#include <cstdint>

#include "xferdb/core/memory.h"

namespace odb {

template <class Slot>
struct odb_hash_table {
  Slot* slots;
  uint32_t capacity;  // a power of two, or 0
  uint32_t count;
};

// The home slot of a key: the first slot of its probe order, where most keys
// are found. `capacity` must not be 0.
template <class Slot>
uint32_t odb_home_slot(uint32_t capacity, const Slot& key) {
  return static_cast<uint32_t>(odb_slot_hash(key)) & (capacity - 1);
}

// The slot holding key's key, or null.
template <class Slot>
Slot* odb_table_find(const odb_hash_table<Slot>& table, const Slot& key) {
  if (table.capacity == 0) return nullptr;
  const uint32_t mask = table.capacity - 1;
  for (uint32_t p = odb_home_slot(table.capacity, key);; p = (p + 1) & mask) {
    Slot& slot = table.slots[p];
    if (slot.value == 0) return nullptr;
    if (odb_same_key(slot, key)) return &slot;
  }
}

// The slot holding key's key, or else the empty slot where it would go; the
// table must have a capacity.
template <class Slot>
Slot* odb_table_find_or_empty(const odb_hash_table<Slot>& table, const Slot& key) {
  const uint32_t mask = table.capacity - 1;
  for (uint32_t p = odb_home_slot(table.capacity, key);; p = (p + 1) & mask) {
    Slot& slot = table.slots[p];
    if (slot.value == 0 || odb_same_key(slot, key)) return &slot;
  }
}

// Stores slot in the first empty slot of its probe order.
template <class Slot>
Slot* odb_table_place(Slot* slots, uint32_t capacity, const Slot& slot) {
  const uint32_t mask = capacity - 1;
  uint32_t p = odb_home_slot(capacity, slot);
  while (slots[p].value != 0) p = (p + 1) & mask;
  Slot& placed = slots[p];
  placed = slot;
  return &placed;
}

// Room for `extra` more keys, at a load of at most one half: many probes are
// for keys not yet there (every new page of objects, every new exact key is
// looked up first), and with linear probing a miss costs about 2.5 slots at
// that load but 8.5 at three quarters.
template <class Slot>
bool odb_table_has_room(const odb_hash_table<Slot>& table, uint32_t extra = 1) {
  return (uint64_t{table.count} + extra) * 2 <= uint64_t{table.capacity};
}

template <class Slot>
void odb_table_reserve(odb_hash_table<Slot>& table, uint32_t extra = 1) {
  if (odb_table_has_room(table, extra)) return;
  const uint64_t needed = uint64_t{table.count} + extra;
  uint32_t capacity = table.capacity == 0 ? 16 : table.capacity * 2;
  while (uint64_t{capacity} < needed * 2) capacity *= 2;
  Slot* slots = static_cast<Slot*>(odb_alloc_zeroed(std::size_t{capacity} * sizeof(Slot)));
  for (uint32_t i = 0; i < table.capacity; ++i) {
    if (table.slots[i].value != 0) odb_table_place(slots, capacity, table.slots[i]);
  }
  odb_release(table.slots, std::size_t{table.capacity} * sizeof(Slot));
  table.slots = slots;
  table.capacity = capacity;
}

// Adds a key that is not in the table; room must be reserved.
template <class Slot>
Slot* odb_table_insert(odb_hash_table<Slot>& table, const Slot& slot) {
  ++table.count;
  return odb_table_place(table.slots, table.capacity, slot);
}

// Removes a slot, moving later slots of its probe run back into the gap.
template <class Slot>
void odb_table_erase(odb_hash_table<Slot>& table, Slot* slot) {
  const uint32_t capacity = table.capacity;
  const uint32_t mask = capacity - 1;
  auto at = [&](uint32_t position) -> Slot& { return table.slots[position]; };
  uint32_t gap = static_cast<uint32_t>(slot - table.slots);
  for (uint32_t j = (gap + 1) & mask; at(j).value != 0; j = (j + 1) & mask) {
    const uint32_t home = odb_home_slot(capacity, at(j));
    // The slot at j may move into the gap unless its home lies after the gap
    // (cyclically) and at or before j.
    const bool stays = gap <= j ? (home > gap && home <= j) : (home > gap || home <= j);
    if (!stays) {
      at(gap) = at(j);
      gap = j;
    }
  }
  at(gap) = Slot{};
  --table.count;
}

template <class Slot>
void odb_table_release(odb_hash_table<Slot>& table) {
  odb_release(table.slots, std::size_t{table.capacity} * sizeof(Slot));
  table = odb_hash_table<Slot>{};
}

}  // namespace odb

#endif  // XFERDB_INDEX_HASH_TABLE_H_
