// SPDX-License-Identifier: MIT
// The slots of the lookup tables' hash tables (index/hash_table.h), and how
// each kind hashes:
//  - odb_key_slot: an exact key (type, id, attribute) -> its newest live record;
//  - odb_pair_slot: an object (type, id) -> its group, with hints for a view;
//  - odb_word_slot: one 32-bit key (a type, or a data size) -> a group or heap.
// Every slot's `value` is 0 when the slot is empty, else 1 + what it names.
#ifndef XFERDB_INDEX_LOOKUP_SLOTS_H_
#define XFERDB_INDEX_LOOKUP_SLOTS_H_

#include <cstdint>

#include "xferdb/core/hash_mix.h"
#include "xferdb/index/hash_table.h"

namespace odb {

struct odb_key_slot {
  uint32_t object_type;
  uint32_t object_id;
  uint32_t attribute_id;
  uint32_t value;  // 1 + the newest live sequence, with ODB_SHARED_KEY
};

// Set in a key slot's value when two live records share the key (the format
// allows it): lookups of that key then search the object's records.
inline constexpr uint32_t ODB_SHARED_KEY = 0x80000000u;
inline constexpr uint32_t ODB_KEY_SEQUENCE_MASK = ~ODB_SHARED_KEY;

struct odb_pair_slot {
  uint32_t object_type;
  uint32_t object_id;
  uint32_t value;  // 1 + the object's group number
  // Hints, set when a record made the object's group non-empty: 1 + its
  // sequence and 1 + its file offset (0: none). A view is made from the
  // entries there when they check out against `live`, and fetches the file's
  // bytes from there; no answer depends on them.
  uint32_t first_sequence_hint;
  uint32_t offset_hint;
  // How many live records the object has: its group's size, kept in step
  // with every change of the group. A view made from the hints is checked
  // against it, so that the view needs no read of the group.
  uint32_t live;
};

struct odb_word_slot {
  uint32_t key;    // a type (the type table), or a data size (the free slots)
  uint32_t value;  // 1 + the type group's or the heap's number
};

// The probes: slots holding only a key, to look it up with.
inline odb_key_slot odb_key_probe(uint32_t object_type, uint32_t object_id, uint32_t attribute_id) {
  return odb_key_slot{object_type, object_id, attribute_id, 0};
}
inline odb_pair_slot odb_pair_probe(uint32_t object_type, uint32_t object_id) {
  return odb_pair_slot{object_type, object_id, 0, 0, 0, 0};
}
inline odb_word_slot odb_word_probe(uint32_t key) { return odb_word_slot{key, 0}; }

inline uint64_t odb_slot_hash(const odb_key_slot& s) {
  return odb_hash_mix((uint64_t{s.object_type} << 32 | s.object_id) ^
                      odb_hash_mix(s.attribute_id + ODB_HASH_GOLDEN));
}
inline bool odb_same_key(const odb_key_slot& a, const odb_key_slot& b) {
  return a.object_type == b.object_type && a.object_id == b.object_id &&
         a.attribute_id == b.attribute_id;
}

// Sixteen consecutive ids of a type share one block of sixteen slots, so
// that objects created or loaded in id order touch few cache lines; the blocks
// lie at random, and where in its block a run begins is drawn too, so that ids
// of any stride spread over all sixteen lanes. The table is probed by lane.
inline uint64_t odb_slot_hash(const odb_pair_slot& s) {
  const uint64_t block = odb_hash_mix(uint64_t{s.object_type} << 32 | s.object_id >> 4);
  return block << 4 | ((s.object_id + (block >> 60)) & 15);
}
inline bool odb_same_key(const odb_pair_slot& a, const odb_pair_slot& b) {
  return a.object_type == b.object_type && a.object_id == b.object_id;
}
template <>
inline constexpr bool odb_probes_by_lane<odb_pair_slot> = true;

inline uint64_t odb_slot_hash(const odb_word_slot& s) { return odb_hash_mix(s.key); }
inline bool odb_same_key(const odb_word_slot& a, const odb_word_slot& b) { return a.key == b.key; }

}  // namespace odb

#endif  // XFERDB_INDEX_LOOKUP_SLOTS_H_
