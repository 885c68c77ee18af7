// SPDX-License-Identifier: MIT
// The slots of the lookup tables' hash tables (index/hash_table.h), and how
// each kind hashes:
//  - odb_key_slot: an exact key (type, id, attribute) -> its newest live record;
//  - odb_block_slot: sixteen consecutive ids of a type -> their page of object
//    slots (index/object_pages.h);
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

struct odb_block_slot {
  uint32_t object_type;
  uint32_t id_block;  // object id / 16
  uint32_t value;     // 1 + the page number
};

struct odb_word_slot {
  uint32_t key;    // a type (the type table), or a data size (the free slots)
  uint32_t value;  // 1 + the type group's or the heap's number
};

// The probes: slots holding only a key, to look it up with.
inline odb_key_slot odb_key_probe(uint32_t object_type, uint32_t object_id, uint32_t attribute_id) {
  return odb_key_slot{object_type, object_id, attribute_id, 0};
}
inline odb_block_slot odb_block_probe(uint32_t object_type, uint32_t id_block) {
  return odb_block_slot{object_type, id_block, 0};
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

inline uint64_t odb_slot_hash(const odb_block_slot& s) {
  return odb_hash_mix(uint64_t{s.object_type} << 32 | s.id_block);
}
inline bool odb_same_key(const odb_block_slot& a, const odb_block_slot& b) {
  return a.object_type == b.object_type && a.id_block == b.id_block;
}

inline uint64_t odb_slot_hash(const odb_word_slot& s) { return odb_hash_mix(s.key); }
inline bool odb_same_key(const odb_word_slot& a, const odb_word_slot& b) { return a.key == b.key; }

}  // namespace odb

#endif  // XFERDB_INDEX_LOOKUP_SLOTS_H_
