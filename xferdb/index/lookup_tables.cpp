// SPDX-License-Identifier: MIT
#include "xferdb/index/lookup_tables.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "xferdb/core/memory.h"
#include "xferdb/file/file_format.h"
#include "xferdb/xferdb.h"

namespace odb {
namespace {

// Set in a key slot's value when two live records share the key (the format
// allows it): lookups of that key then search the object's records.
constexpr uint32_t kSharedKey = 0x80000000u;
constexpr uint32_t kSequenceMask = ~kSharedKey;

// An object's exact keys go into the key table once it has more records than
// this, and leave it again when it has no more than half as many: a scan of a
// few entries costs less than a probe into a large table.
constexpr uint32_t kKeyedAbove = 16;
constexpr uint32_t kUnkeyedAtMost = kKeyedAbove / 2;

// --- growable arrays of trivially copyable values -------------------------

template <class T>
void array_reserve(odb_array<T>& array, uint32_t extra) {
  if (array.size + extra <= array.capacity) return;
  const uint32_t capacity = std::max({array.capacity * 2, array.size + extra, 4u});
  T* data = static_cast<T*>(odb_alloc_zeroed(std::size_t{capacity} * sizeof(T)));
  if (array.size > 0) std::memcpy(data, array.data, std::size_t{array.size} * sizeof(T));
  odb_release(array.data, std::size_t{array.capacity} * sizeof(T));
  array.data = data;
  array.capacity = capacity;
}

template <class T>
void array_release(odb_array<T>& array) {
  odb_release(array.data, std::size_t{array.capacity} * sizeof(T));
  array = odb_array<T>{};
}

// An object's records: in place while they fit, then in a block that grows.
void records_reserve(odb_object_records& records, uint32_t extra) {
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

void records_release(odb_object_records& records) {
  if (records.capacity > odb_object_records::kInPlace) {
    odb_release(records.block, std::size_t{records.capacity} * sizeof(uint32_t));
  }
  records = odb_object_records{};
}

// Sorted arrays of sequence numbers: a growable array, or an object's records.

uint32_t* sequences(odb_array<uint32_t>& array) { return array.data; }
const uint32_t* sequences(const odb_array<uint32_t>& array) { return array.data; }
uint32_t* sequences(odb_object_records& records) { return records.data(); }
const uint32_t* sequences(const odb_object_records& records) { return records.data(); }

template <class Sorted>
uint32_t lower_bound(const Sorted& array, uint32_t value) {
  const uint32_t* data = sequences(array);
  return static_cast<uint32_t>(std::lower_bound(data, data + array.size, value) - data);
}

// Inserts value in order; room must be reserved. False when already there.
template <class Sorted>
bool sorted_insert(Sorted& array, uint32_t value) {
  uint32_t* data = sequences(array);
  if (array.size == 0 || data[array.size - 1] < value) {
    data[array.size++] = value;
    return true;
  }
  const uint32_t at = lower_bound(array, value);
  if (at < array.size && data[at] == value) return false;
  std::memmove(data + at + 1, data + at, std::size_t{array.size - at} * sizeof(uint32_t));
  data[at] = value;
  ++array.size;
  return true;
}

template <class Sorted>
void sorted_erase(Sorted& array, uint32_t value) {
  uint32_t* data = sequences(array);
  const uint32_t at = lower_bound(array, value);
  if (at == array.size || data[at] != value) return;
  std::memmove(data + at, data + at + 1, std::size_t{array.size - at - 1} * sizeof(uint32_t));
  --array.size;
}

// Index of the greatest value at or below limit, or -1. A search from the
// head of the list (most of them) has every value at or below it.
template <class Sorted>
int64_t at_or_below(const Sorted& array, uint32_t limit) {
  const uint32_t* data = sequences(array);
  if (array.size > 0 && data[array.size - 1] <= limit) return int64_t{array.size} - 1;
  const uint32_t* end = std::upper_bound(data, data + array.size, limit);
  return static_cast<int64_t>(end - data) - 1;
}

// Max-heaps of sequence numbers: the top is the slot nearest the end of the file.

void heap_push(odb_array<uint32_t>& heap, uint32_t value) {
  heap.data[heap.size++] = value;
  std::push_heap(heap.data, heap.data + heap.size);
}

void heap_pop(odb_array<uint32_t>& heap) {
  std::pop_heap(heap.data, heap.data + heap.size);
  --heap.size;
}

// --- open-addressing hash tables with linear probing -----------------------

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

uint64_t slot_hash(const odb_key_slot& s) {
  return mix((uint64_t{s.object_type} << 32 | s.object_id) ^ mix(s.attribute_id + 0x9E3779B97F4A7C15ull));
}
bool same_key(const odb_key_slot& a, const odb_key_slot& b) {
  return a.object_type == b.object_type && a.object_id == b.object_id &&
         a.attribute_id == b.attribute_id;
}
// Sixteen consecutive ids of a type share one block of sixteen slots, so
// that objects created or loaded in id order touch few cache lines; the blocks
// lie at random, and where in its block a run begins is drawn too, so that ids
// of any stride spread over all sixteen lanes.
uint64_t slot_hash(const odb_pair_slot& s) {
  const uint64_t block = mix(uint64_t{s.object_type} << 32 | s.object_id >> 4);
  return block << 4 | ((s.object_id + (block >> 60)) & 15);
}
bool same_key(const odb_pair_slot& a, const odb_pair_slot& b) {
  return a.object_type == b.object_type && a.object_id == b.object_id;
}
uint64_t slot_hash(const odb_word_slot& s) { return mix(s.word); }
bool same_key(const odb_word_slot& a, const odb_word_slot& b) { return a.word == b.word; }

// The probe order. Most tables probe their slots one after another. The
// object table probes lane by lane (a lane: the slots of one place in every
// block), the next block's slot of the same lane first: a run of sixteen ids
// whose block is taken moves to the next block whole, where one after another
// probing would spill it over the runs after it, and with them the next run,
// and so on (eight probes a lookup instead of one and a half, at half load).
// Positions count along the probe order; each table is linear probing over
// its positions, so an erase moves slots back as in any such table.
template <class Slot>
constexpr bool probes_by_lane = false;
template <>
constexpr bool probes_by_lane<odb_pair_slot> = true;

template <class Slot>
uint32_t slot_at(uint32_t capacity, uint32_t position) {
  if constexpr (probes_by_lane<Slot>) {
    const uint32_t block_shift = static_cast<uint32_t>(std::countr_zero(capacity)) - 4;
    return (position & ((capacity >> 4) - 1)) << 4 | position >> block_shift;
  } else {
    return position;
  }
}
template <class Slot>
uint32_t position_of(uint32_t capacity, uint32_t slot) {
  if constexpr (probes_by_lane<Slot>) {
    const uint32_t block_shift = static_cast<uint32_t>(std::countr_zero(capacity)) - 4;
    return (slot & 15) << block_shift | slot >> 4;
  } else {
    return slot;
  }
}
template <class Slot>
uint32_t home_of(uint32_t capacity, const Slot& slot) {
  return position_of<Slot>(capacity, static_cast<uint32_t>(slot_hash(slot)) & (capacity - 1));
}

template <class Slot>
Slot* table_find(const odb_hash_table<Slot>& table, const Slot& probe) {
  if (table.capacity == 0) return nullptr;
  const uint32_t mask = table.capacity - 1;
  for (uint32_t p = home_of(table.capacity, probe);; p = (p + 1) & mask) {
    Slot& slot = table.slots[slot_at<Slot>(table.capacity, p)];
    if (slot.value == 0) return nullptr;
    if (same_key(slot, probe)) return &slot;
  }
}

// The slot holding probe's key, or else the empty slot where it would go;
// the table must have a capacity.
template <class Slot>
Slot* table_find_or_empty(const odb_hash_table<Slot>& table, const Slot& probe) {
  const uint32_t mask = table.capacity - 1;
  for (uint32_t p = home_of(table.capacity, probe);; p = (p + 1) & mask) {
    Slot& slot = table.slots[slot_at<Slot>(table.capacity, p)];
    if (slot.value == 0 || same_key(slot, probe)) return &slot;
  }
}

template <class Slot>
Slot* place(Slot* slots, uint32_t capacity, const Slot& slot) {
  const uint32_t mask = capacity - 1;
  uint32_t p = home_of(capacity, slot);
  while (slots[slot_at<Slot>(capacity, p)].value != 0) p = (p + 1) & mask;
  Slot& placed = slots[slot_at<Slot>(capacity, p)];
  placed = slot;
  return &placed;
}

// Room for `extra` more keys, at a load of at most one half: most probes of
// the object table are for objects not yet there (every new object is looked
// up first), and with linear probing a miss costs about 2.5 slots at that load
// but 8.5 at three quarters.
template <class Slot>
bool table_has_room(const odb_hash_table<Slot>& table, uint32_t extra = 1) {
  return (uint64_t{table.count} + extra) * 2 <= uint64_t{table.capacity};
}
template <class Slot>
void table_reserve(odb_hash_table<Slot>& table, uint32_t extra = 1) {
  if (table_has_room(table, extra)) return;
  const uint64_t needed = uint64_t{table.count} + extra;
  uint32_t capacity = table.capacity == 0 ? 16 : table.capacity * 2;
  while (uint64_t{capacity} < needed * 2) capacity *= 2;
  Slot* slots = static_cast<Slot*>(odb_alloc_zeroed(std::size_t{capacity} * sizeof(Slot)));
  for (uint32_t i = 0; i < table.capacity; ++i) {
    if (table.slots[i].value != 0) place(slots, capacity, table.slots[i]);
  }
  odb_release(table.slots, std::size_t{table.capacity} * sizeof(Slot));
  table.slots = slots;
  table.capacity = capacity;
}

// Adds a key that is not in the table; room must be reserved.
template <class Slot>
Slot* table_insert(odb_hash_table<Slot>& table, const Slot& slot) {
  ++table.count;
  return place(table.slots, table.capacity, slot);
}

// Removes a slot, moving later slots of its probe run back into the gap.
template <class Slot>
void table_erase(odb_hash_table<Slot>& table, Slot* slot) {
  const uint32_t capacity = table.capacity;
  const uint32_t mask = capacity - 1;
  auto at = [&](uint32_t position) -> Slot& { return table.slots[slot_at<Slot>(capacity, position)]; };
  uint32_t gap = position_of<Slot>(capacity, static_cast<uint32_t>(slot - table.slots));
  for (uint32_t j = (gap + 1) & mask; at(j).value != 0; j = (j + 1) & mask) {
    const uint32_t home = home_of(capacity, at(j));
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
void table_release(odb_hash_table<Slot>& table) {
  odb_release(table.slots, std::size_t{table.capacity} * sizeof(Slot));
  table = odb_hash_table<Slot>{};
}

// --- the groups --------------------------------------------------------------

// Makes the object of `slot`, whose contents are `value`, the one looked up
// last. The caller passes the value it has in hand: a slot just stored to
// would otherwise be read back while the stores are still on their way.
inline void remember_object(odb_lookup_tables& t, const odb_pair_slot& value,
                            const odb_pair_slot* slot) {
  t.last_object = value;
  t.last_object_at = static_cast<uint32_t>(slot - t.object_index.slots);
}

odb_object_group* find_object_group(odb_lookup_tables& t, uint32_t object_type,
                                    uint32_t object_id) {
  const odb_pair_slot* slot = table_find(t.object_index, odb_pair_slot{object_type, object_id, 0, 0, 0, 0});
  if (slot == nullptr) return nullptr;
  remember_object(t, *slot, slot);
  return &t.objects.data[slot->value - 1];
}

inline odb_object_group* object_group(odb_lookup_tables& t, uint32_t object_type,
                                      uint32_t object_id) {
  if (odb_object_group* group = odb_last_object_group(t, object_type, object_id)) return group;
  return find_object_group(t, object_type, object_id);
}

// A walk's caller usually opens a context on each object it lists: the slot
// of an object a few steps ahead is fetched while the caller works on this
// one, so that its lookup does not wait for memory. Objects of consecutive
// ids share blocks of slots, whose cache lines no prefetcher of the processor
// can foresee; a few steps ahead the fetch has time to arrive.
constexpr int64_t kPrefetchAhead = 8;
constexpr int64_t kEntryPrefetchAhead = 4 * kPrefetchAhead;
// A table smaller than this (768 KiB) stays in the processor's caches, where
// the fetch would only cost time.
constexpr uint32_t kPrefetchFromSlots = uint32_t{1} << 16;

// The cache lines of entries fetched for a view: the records of an object of
// a few attributes. A view fetches them from a smaller table on than a walk
// fetches slots: the entries, some 9 times as many bytes as the slots, have
// outgrown the nearest cache by then (measured: a fifth off a get at 10^4
// objects, where the walk's fetch only cost time).
constexpr int kViewPrefetchLines = 3;
// And of the file's bytes: the records of an object of a few small values.
constexpr int kViewPrefetchFileLines = 4;
constexpr uint32_t kViewPrefetchFromSlots = uint32_t{1} << 14;

// The home slot of (type, id) in the object table, which must not be empty.
const odb_pair_slot* home_slot(const odb_lookup_tables& t, uint32_t object_type,
                               uint32_t object_id) {
  const uint32_t i = static_cast<uint32_t>(slot_hash(odb_pair_slot{object_type, object_id, 0, 0, 0, 0})) &
                     (t.object_index.capacity - 1);
  return t.object_index.slots + i;
}

// Where objects come in runs of ids, the slot of the object one block of ids
// after (type, id) is fetched for writing, so that it has arrived when that
// object comes: in a table larger than the caches its block lies at random,
// and the new object would wait for it. Always inline: the compiler takes a
// function that only fetches for one without effects, and drops its calls.
[[gnu::always_inline]] inline void fetch_slot_a_block_on(const odb_lookup_tables& t, uint32_t object_type,
                                  uint32_t object_id) {
#if defined(__GNUC__)
  if (t.object_index.capacity >= kPrefetchFromSlots) {
    __builtin_prefetch(home_slot(t, object_type, object_id + 16), 1);
  }
#else
  (void)t;
  (void)object_type;
  (void)object_id;
#endif
}

// The group of (type, id), made when there is none. A new object costs one
// probe of the table while it has room: the probe that misses also finds the
// slot the object takes.
odb_object_group& make_object_group(odb_lookup_tables& t, uint32_t object_type,
                                    uint32_t object_id) {
  if (odb_object_group* group = odb_last_object_group(t, object_type, object_id)) return *group;
  const odb_pair_slot probe{object_type, object_id, 0, 0, 0, 0};
  odb_pair_slot* slot =
      t.object_index.capacity == 0 ? nullptr : table_find_or_empty(t.object_index, probe);
  if (slot == nullptr || slot->value == 0) {
    array_reserve(t.objects, 1);
    if (!table_has_room(t.object_index)) {
      table_reserve(t.object_index);
      slot = table_find_or_empty(t.object_index, probe);
    }
    t.objects.data[t.objects.size++] = odb_object_group{};
    // The new slot is stored from the value made here, and so is the copy
    // kept as the group looked up last: a copy read back from the slot
    // would wait for the stores just made there.
    const odb_pair_slot made{object_type, object_id, t.objects.size, 0, 0, 0};
    *slot = made;
    ++t.object_index.count;
    // New objects mostly come in id order (the library picks one more than
    // the greatest).
    fetch_slot_a_block_on(t, object_type, object_id);
    remember_object(t, made, slot);
    return t.objects.data[made.value - 1];
  }
  remember_object(t, *slot, slot);
  return t.objects.data[slot->value - 1];
}

odb_type_group* type_group(odb_lookup_tables& t, uint32_t object_type) {
  if (t.last_type.value != 0 && t.last_type.word == object_type) {
    return &t.types.data[t.last_type.value - 1];
  }
  const odb_word_slot* slot = table_find(t.type_index, odb_word_slot{object_type, 0});
  if (slot == nullptr) return nullptr;
  t.last_type = *slot;
  return &t.types.data[slot->value - 1];
}

odb_type_group& make_type_group(odb_lookup_tables& t, uint32_t object_type) {
  if (odb_type_group* group = type_group(t, object_type)) return *group;
  table_reserve(t.type_index);
  array_reserve(t.types, 1);
  odb_type_group fresh{};
  fresh.greatest_known = 1;
  fresh.greatest_id = -1;
  t.types.data[t.types.size++] = fresh;
  table_insert(t.type_index, odb_word_slot{object_type, t.types.size});
  return t.types.data[t.types.size - 1];
}

odb_free_slots* free_slots_of(odb_lookup_tables& t, uint32_t data_size) {
  const odb_word_slot* slot = table_find(t.slot_index, odb_word_slot{data_size, 0});
  return slot == nullptr ? nullptr : &t.free_slots.data[slot->value - 1];
}

bool is_object_record_of(const odb_record_entry& e, uint32_t object_type) {
  return (e.flags & ODB_RECORD_DELETED) == 0 && e.lost == 0 && e.object_type == object_type &&
         e.attribute_id == ODB_ATTR_OBJECT;
}

// Drops the entries of a type group that no longer are object records of the
// type, once they are as many as the rest.
void sweep_type_group(const odb_record_index& index, odb_type_group& group, uint32_t object_type) {
  if (group.stale < 32 || group.stale * 2 < group.objects.size) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < group.objects.size; ++i) {
    const uint32_t sequence = group.objects.data[i];
    if (is_object_record_of(*odb_index_at(index, sequence), object_type)) {
      group.objects.data[kept++] = sequence;
    }
  }
  group.objects.size = kept;
  group.stale = 0;
}

// Enters a live record's key in the key table; room must be reserved.
void add_key(odb_lookup_tables& t, const odb_record_entry& entry) {
  const odb_key_slot probe{entry.object_type, entry.object_id, entry.attribute_id, 0};
  if (odb_key_slot* slot = table_find(t.keys, probe)) {
    slot->value |= kSharedKey;
  } else {
    odb_key_slot fresh = probe;
    fresh.value = entry.sequence + 1;
    table_insert(t.keys, fresh);
  }
}

// Takes a record's key out of the key table, unless another live record of
// the object still has it.
void remove_key(const odb_record_index& index, odb_lookup_tables& t, const odb_record_entry& was,
                const odb_object_group& group) {
  odb_key_slot* slot =
      table_find(t.keys, odb_key_slot{was.object_type, was.object_id, was.attribute_id, 0});
  if (slot == nullptr) return;
  if ((slot->value & kSharedKey) != 0) {
    for (uint32_t i = 0; i < group.records.size; ++i) {
      const odb_record_entry* e = odb_index_at(index, group.records.data()[i]);
      if (e->sequence != was.sequence && e->attribute_id == was.attribute_id) return;
    }
  }
  table_erase(t.keys, slot);
}

}  // namespace

void odb_lookup_reserve_live(odb_lookup_tables& t, uint32_t object_type, uint32_t object_id,
                             uint32_t attribute_id) {
  odb_object_group& group = make_object_group(t, object_type, object_id);
  records_reserve(group.records, 1);
  if (group.keyed != 0) {
    table_reserve(t.keys);
  } else if (group.records.size + 1 > kKeyedAbove) {
    table_reserve(t.keys, group.records.size + 1);
  }
  if (attribute_id == ODB_ATTR_OBJECT) array_reserve(make_type_group(t, object_type).objects, 1);
}

void odb_lookup_add_live(odb_lookup_tables& t, const odb_record_index& index,
                         const odb_record_entry& entry) {
  ++t.changes;
  odb_object_group& group = *object_group(t, entry.object_type, entry.object_id);
  sorted_insert(group.records, entry.sequence);
  odb_lookup_count_live(t, entry.object_type, entry.object_id, group.records.size);
  if (group.records.size == 1) {
    // Its slot is in the caches: reserve_live has just looked it up, and
    // count_live has left it the last one. Record offsets are below 2^31.
    odb_pair_slot& slot = t.object_index.slots[t.last_object_at];
    if (slot.object_id == entry.object_id && slot.object_type == entry.object_type) {
      slot.first = entry.sequence + 1;
      slot.at = static_cast<uint32_t>(entry.record_offset) + 1;
    }
  }
  if (group.keyed != 0) {
    add_key(t, entry);
  } else if (group.records.size > kKeyedAbove) {
    for (uint32_t i = 0; i < group.records.size; ++i) {
      add_key(t, *odb_index_at(index, group.records.data()[i]));
    }
    group.keyed = 1;
  }
  if (entry.attribute_id == ODB_ATTR_OBJECT) {
    odb_type_group& group = *type_group(t, entry.object_type);
    if (!sorted_insert(group.objects, entry.sequence) && group.stale > 0) --group.stale;
    if (group.greatest_known != 0 && entry.object_id != 0xFFFFFFFFu) {
      group.greatest_id = std::max<int64_t>(group.greatest_id, entry.object_id);
    }
  }
}

namespace {

// The object record of an object the tables do not hold yet, entered by the
// load with the same result as reserve_live and add_live: the probe that
// misses is where its slot goes, its hints are set in the same store, and
// its sequence, the greatest so far, goes at the end of its type's objects.
// False, with nothing changed, when the object is there already, its type
// is new, or a table or array has to grow first: the general path does those.
bool load_new_object(odb_lookup_tables& t, const odb_record_entry& entry) {
  odb_type_group* type = type_group(t, entry.object_type);
  if (type == nullptr) return false;
  odb_array<uint32_t>& objects = type->objects;
  if (objects.size == objects.capacity || t.objects.size == t.objects.capacity) return false;
  if (objects.size > 0 && objects.data[objects.size - 1] >= entry.sequence) return false;
  if (!table_has_room(t.object_index)) return false;
  // The home slot is the first of the probe order; most new objects find it
  // empty.
  const odb_pair_slot probe{entry.object_type, entry.object_id, 0, 0, 0, 0};
  odb_pair_slot* slot = t.object_index.slots +
                        (static_cast<uint32_t>(slot_hash(probe)) & (t.object_index.capacity - 1));
  if (slot->value != 0) {
    slot = table_find_or_empty(t.object_index, probe);
    if (slot->value != 0) return false;
  }

  odb_object_group& group = t.objects.data[t.objects.size++];
  group = odb_object_group{};
  group.records.in_place[0] = entry.sequence;
  group.records.size = 1;
  // Record offsets are below 2^31. One live record, this one.
  const odb_pair_slot placed{entry.object_type, entry.object_id, t.objects.size, entry.sequence + 1,
                             static_cast<uint32_t>(entry.record_offset) + 1, 1};
  *slot = placed;
  ++t.object_index.count;
  remember_object(t, placed, slot);
  ++t.changes;

  objects.data[objects.size++] = entry.sequence;
  if (type->greatest_known != 0 && entry.object_id != 0xFFFFFFFFu) {
    type->greatest_id = std::max<int64_t>(type->greatest_id, entry.object_id);
  }
  return true;
}

}  // namespace

void odb_lookup_load_live_rest(odb_lookup_tables& t, const odb_record_index& index,
                               const odb_record_entry& entry) {
  if (entry.attribute_id == ODB_ATTR_OBJECT) {
    if (!load_new_object(t, entry)) {
      odb_lookup_reserve_live(t, entry.object_type, entry.object_id, entry.attribute_id);
      odb_lookup_add_live(t, index, entry);
    }
    // Files mostly hold objects in runs of ids.
    fetch_slot_a_block_on(t, entry.object_type, entry.object_id);
    return;
  }
  // add_live leaves last_object on the group of the entry it entered.
  odb_object_group* last = odb_last_object_group(t, entry.object_type, entry.object_id);
  if (last != nullptr && last->keyed == 0 && last->records.size < kKeyedAbove) {
    records_reserve(last->records, 1);
    sorted_insert(last->records, entry.sequence);
    odb_lookup_count_live(t, entry.object_type, entry.object_id, last->records.size);
    ++t.changes;
    return;
  }
  odb_lookup_reserve_live(t, entry.object_type, entry.object_id, entry.attribute_id);
  odb_lookup_add_live(t, index, entry);
}

void odb_lookup_remove_live(odb_lookup_tables& t, const odb_record_index& index,
                            const odb_record_entry& was) {
  ++t.changes;
  if (odb_object_group* group = object_group(t, was.object_type, was.object_id)) {
    sorted_erase(group->records, was.sequence);
    odb_lookup_count_live(t, was.object_type, was.object_id, group->records.size);
    if (group->keyed != 0) {
      remove_key(index, t, was, *group);
      if (group->records.size <= kUnkeyedAtMost) {
        for (uint32_t i = 0; i < group->records.size; ++i) {
          const odb_record_entry* e = odb_index_at(index, group->records.data()[i]);
          odb_key_slot* slot =
              table_find(t.keys, odb_key_slot{e->object_type, e->object_id, e->attribute_id, 0});
          if (slot != nullptr) table_erase(t.keys, slot);
        }
        group->keyed = 0;
      }
    }
  }

  if (was.attribute_id == ODB_ATTR_OBJECT) {
    if (odb_type_group* group = type_group(t, was.object_type)) {
      ++group->stale;
      if (group->greatest_id == int64_t{was.object_id}) group->greatest_known = 0;
      sweep_type_group(index, *group, was.object_type);
    }
  }
}

void odb_lookup_count_live_rest(odb_lookup_tables& t, uint32_t object_type, uint32_t object_id,
                                uint32_t live) {
  odb_pair_slot* slot = table_find(t.object_index, odb_pair_slot{object_type, object_id, 0, 0, 0, 0});
  if (slot == nullptr) return;
  slot->live = live;
  remember_object(t, *slot, slot);
}

void odb_lookup_presize(odb_lookup_tables& t, uint32_t objects) {
  table_reserve(t.object_index, objects);
  // The slots may have moved: last_object_at would name another.
  t.last_object = odb_pair_slot{};
  array_reserve(t.objects, objects);
  // The load writes them next: the table all over (at a load of a half every
  // page of it takes keys), the groups in a row up to the estimate.
  odb_prefault(t.object_index.slots, std::size_t{t.object_index.capacity} * sizeof(odb_pair_slot));
  odb_prefault(t.objects.data + t.objects.size,
               std::size_t{std::min(objects, t.objects.capacity - t.objects.size)} *
                   sizeof(odb_object_group));
}

void odb_lookup_reserve_free(odb_lookup_tables& t, uint32_t data_size) {
  if (free_slots_of(t, data_size) == nullptr) {
    table_reserve(t.slot_index);
    array_reserve(t.free_slots, 1);
    t.free_slots.data[t.free_slots.size++] = odb_free_slots{};
    table_insert(t.slot_index, odb_word_slot{data_size, t.free_slots.size});
  }
  odb_free_slots& slots = *free_slots_of(t, data_size);
  array_reserve(slots.heap, slots.reserved + 1);
  ++slots.reserved;
}

void odb_lookup_add_free(odb_lookup_tables& t, const odb_record_entry& entry) {
  odb_free_slots& slots = *free_slots_of(t, entry.data_size);
  heap_push(slots.heap, entry.sequence);
  if (slots.reserved > 0) --slots.reserved;
}

odb_record_entry* odb_lookup_free_slot(odb_lookup_tables& t, const odb_record_index& index,
                                       uint32_t data_size) {
  const odb_free_slots* slots = free_slots_of(t, data_size);
  if (slots == nullptr || slots->heap.size == 0) return nullptr;
  return odb_index_at(index, slots->heap.data[0]);
}

void odb_lookup_take_free(odb_lookup_tables& t, uint32_t data_size) {
  heap_pop(free_slots_of(t, data_size)->heap);
}

odb_record_entry* odb_lookup_find(odb_lookup_tables& t, const odb_record_index& index,
                                  const odb_record_entry* start, const odb_record_key& key) {
  if (start == nullptr) return nullptr;
  const uint32_t limit = start->sequence;

  if (key.object_id != 0) {
    odb_object_group* group = object_group(t, key.object_type, key.object_id);
    if (group == nullptr) return nullptr;
    const odb_object_records* records = &group->records;
    if (key.attribute_id == 0) {
      const int64_t at = at_or_below(*records, limit);
      return at < 0 ? nullptr : odb_index_at(index, records->data()[at]);
    }
    if (group->keyed == 0) {
      for (int64_t at = at_or_below(*records, limit); at >= 0; --at) {
        odb_record_entry* e = odb_index_at(index, records->data()[at]);
        if (e->attribute_id == key.attribute_id) return e;
      }
      return nullptr;
    }
    const odb_key_slot* slot =
        table_find(t.keys, odb_key_slot{key.object_type, key.object_id, key.attribute_id, 0});
    if (slot == nullptr) return nullptr;
    if ((slot->value & kSharedKey) == 0) {
      const uint32_t sequence = (slot->value & kSequenceMask) - 1;
      return sequence <= limit ? odb_index_at(index, sequence) : nullptr;
    }
    for (int64_t at = at_or_below(*records, limit); at >= 0; --at) {
      odb_record_entry* e = odb_index_at(index, records->data()[at]);
      if (e->attribute_id == key.attribute_id) return e;
    }
    return nullptr;
  }

  if (key.attribute_id == ODB_ATTR_OBJECT) {
    return odb_lookup_find_object(t, index, key.object_type, limit);
  }

  // A wildcard object with any other attribute: walk the list.
  for (odb_record_entry* e = odb_index_at(index, limit); e != nullptr;
       e = odb_index_next(index, *e)) {
    if (odb_record_matches(*e, key)) return e;
  }
  return nullptr;
}

odb_record_entry* odb_lookup_find_object(odb_lookup_tables& t, const odb_record_index& index,
                                         uint32_t object_type, uint32_t limit) {
  // A walk asks for the type of its step before: that group costs no call.
  odb_type_group* group = t.last_type.value != 0 && t.last_type.word == object_type
                              ? &t.types.data[t.last_type.value - 1]
                              : type_group(t, object_type);
  if (group == nullptr) return nullptr;
  // A walk asks for the object record before the one it found last: the
  // answer is then at the hint, which saves the search.
  const odb_array<uint32_t>& objects = group->objects;
  const uint32_t hint = group->walk_hint;
  int64_t at = hint < objects.size && objects.data[hint] <= limit &&
                       (hint + 1 == objects.size || objects.data[hint + 1] > limit)
                   ? int64_t{hint}
                   : at_or_below(objects, limit);
  for (; at >= 0; --at) {
    odb_record_entry* e = odb_index_at(index, objects.data[at]);
    if (is_object_record_of(*e, object_type)) {
      group->walk_hint = at > 0 ? static_cast<uint32_t>(at - 1) : 0;
#if defined(__GNUC__)
      if (at >= kPrefetchAhead && t.object_index.capacity >= kPrefetchFromSlots) {
        // Entries are fetched further ahead still, so that the entry whose
        // slot is fetched, and the one a step reads, have arrived: at twice
        // the distance the walk of 10^6 objects still waited for them, at
        // four times it no longer does (a tenth of its time).
        if (at >= kEntryPrefetchAhead) {
          __builtin_prefetch(odb_index_at(index, objects.data[at - kEntryPrefetchAhead]));
        }
        const odb_record_entry& ahead = *odb_index_at(index, objects.data[at - kPrefetchAhead]);
        __builtin_prefetch(home_slot(t, ahead.object_type, ahead.object_id));
      }
#endif
      return e;
    }
  }
  return nullptr;
}

namespace {

// In a table larger than the caches, the entries and the value each wait
// for memory: the entries and the file's bytes from the slot's hints on (an
// object's records are mostly written one after another) are fetched at
// once, before the view checks the entries or reads the group.
// Always inline, as fetch_slot_a_block_on.
[[gnu::always_inline]] inline void fetch_from_hints(const odb_lookup_tables& t,
                                                    const odb_record_index& index,
                                                    const odb_file_cache& cache,
                                                    const odb_pair_slot& slot) {
#if defined(__GNUC__)
  if (t.object_index.capacity < kViewPrefetchFromSlots) return;
  if (slot.first != 0 && slot.first <= index.count) {
    const char* entries = reinterpret_cast<const char*>(odb_index_at(index, slot.first - 1));
    for (int line = 0; line < kViewPrefetchLines; ++line) __builtin_prefetch(entries + 64 * line);
  }
  if (slot.at != 0) {
    if (const uint8_t* bytes = cache.held_at(int64_t{slot.at} - 1, 1)) {
      for (int line = 0; line < kViewPrefetchFileLines; ++line) __builtin_prefetch(bytes + 64 * line);
    }
  }
#else
  (void)t;
  (void)index;
  (void)cache;
  (void)slot;
#endif
}

// The view of the slot's object from its hints alone, without its group:
// when the entries from the first hint on, as many as the object has live
// records, are all live records of the object, they are all of its live
// records. False otherwise (the view is then left to the group).
inline bool view_from_hints(const odb_record_index& index, const odb_pair_slot& slot,
                            odb_object_view& view) {
  const uint32_t live = slot.live;
  if (live == 0 || live > odb_object_view::kRecords || slot.first == 0 ||
      slot.first > index.count || live > index.count - (slot.first - 1)) {
    return false;
  }
  // An object's records rarely straddle two chunks of the index; when they
  // do, the group answers.
  odb_record_entry* run = odb_index_run(index, slot.first - 1, live);
  if (run == nullptr) return false;
  for (uint32_t i = 0; i < live; ++i) {
    odb_record_entry* e = run + i;
    if ((e->flags & ODB_RECORD_DELETED) != 0 || e->lost != 0 || e->object_id != slot.object_id ||
        e->object_type != slot.object_type) {
      return false;
    }
    view.records[live - 1 - i] = e;
  }
  view.count = live;
  return true;
}

}  // namespace

bool odb_lookup_take_view(odb_lookup_tables& t, const odb_record_index& index,
                          const odb_file_cache& cache, uint32_t object_type, uint32_t object_id,
                          odb_object_view& view) {
  view.stamp = 0;
  view.count = 0;
  const odb_object_group* group = odb_last_object_group(t, object_type, object_id);
  if (group == nullptr) {
    if (const odb_pair_slot* slot =
            table_find(t.object_index, odb_pair_slot{object_type, object_id, 0, 0, 0, 0})) {
      fetch_from_hints(t, index, cache, *slot);
      remember_object(t, *slot, slot);
      if (view_from_hints(index, *slot, view)) {
        view.stamp = t.changes + 1;
        return true;
      }
      group = &t.objects.data[slot->value - 1];
    }
  }
  if (group != nullptr) {
    const odb_object_records& records = group->records;
    if (records.size > odb_object_view::kRecords) return false;
    const uint32_t* sequences = records.data();
    for (uint32_t i = 0; i < records.size; ++i) {
      view.records[i] = odb_index_at(index, sequences[records.size - 1 - i]);
    }
    view.count = records.size;
  }
  view.stamp = t.changes + 1;
  return true;
}

int64_t odb_lookup_greatest_object_id(odb_lookup_tables& t, const odb_record_index& index,
                                      uint32_t object_type) {
  odb_type_group* group = type_group(t, object_type);
  if (group == nullptr) return -1;
  if (group->greatest_known == 0) {
    int64_t greatest = -1;
    for (uint32_t i = 0; i < group->objects.size; ++i) {
      const odb_record_entry* e = odb_index_at(index, group->objects.data[i]);
      if (is_object_record_of(*e, object_type) && e->object_id != 0xFFFFFFFFu) {
        greatest = std::max<int64_t>(greatest, e->object_id);
      }
    }
    group->greatest_id = greatest;
    group->greatest_known = 1;
  }
  return group->greatest_id;
}

void odb_lookup_free(odb_lookup_tables& tables) {
  for (uint32_t i = 0; i < tables.objects.size; ++i) records_release(tables.objects.data[i].records);
  array_release(tables.objects);
  for (uint32_t i = 0; i < tables.types.size; ++i) array_release(tables.types.data[i].objects);
  array_release(tables.types);
  for (uint32_t i = 0; i < tables.free_slots.size; ++i) array_release(tables.free_slots.data[i].heap);
  array_release(tables.free_slots);
  table_release(tables.keys);
  table_release(tables.object_index);
  table_release(tables.type_index);
  table_release(tables.slot_index);
  const uint64_t changes = tables.changes + 1;
  tables = odb_lookup_tables{};
  tables.changes = changes;
}

}  // namespace odb
