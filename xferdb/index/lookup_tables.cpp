// SPDX-License-Identifier: MIT
#include "xferdb/index/lookup_tables.h"

#include <algorithm>
#include <cstring>

#include "xferdb/core/memory.h"
#include "xferdb/core/prefetch.h"
#include "xferdb/file/file_format.h"
#include "xferdb/xferdb.h"

namespace odb {
namespace {

// An object's exact keys go into the key table once it has more records than
// this, and leave it again when it has no more than half as many: a scan of a
// few entries costs less than a probe into a large table.
constexpr uint32_t kKeyedAbove = 16;
constexpr uint32_t kUnkeyedAtMost = kKeyedAbove / 2;

// --- the groups --------------------------------------------------------------

odb_object_group* find_object_group(odb_lookup_tables& t, uint32_t object_type,
                                    uint32_t object_id) {
  const odb_pair_slot* slot = odb_table_find(t.object_index, odb_pair_probe(object_type, object_id));
  if (slot == nullptr) return nullptr;
  odb_lookup_remember_object(t, *slot, slot);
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

// The home slot of (type, id) in the object table, which must not be empty.
const odb_pair_slot* home_slot(const odb_lookup_tables& t, uint32_t object_type,
                               uint32_t object_id) {
  return t.object_index.slots +
         odb_home_slot(t.object_index.capacity, odb_pair_probe(object_type, object_id));
}

// Where objects come in runs of ids, the slot of the object one block of ids
// after (type, id) is fetched for writing, so that it has arrived when that
// object comes: in a table larger than the caches its block lies at random,
// and the new object would wait for it. Always inline (core/prefetch.h).
ODB_ALWAYS_INLINE void prefetch_next_id_block_slot(const odb_lookup_tables& t,
                                                   uint32_t object_type, uint32_t object_id) {
  if (t.object_index.capacity >= kPrefetchFromSlots) {
    odb_prefetch_for_write(home_slot(t, object_type, object_id + 16));
  }
}

// The group of (type, id), made when there is none. A new object costs one
// probe of the table while it has room: the probe that misses also finds the
// slot the object takes.
odb_object_group& make_object_group(odb_lookup_tables& t, uint32_t object_type,
                                    uint32_t object_id) {
  if (odb_object_group* group = odb_last_object_group(t, object_type, object_id)) return *group;
  const odb_pair_slot probe = odb_pair_probe(object_type, object_id);
  odb_pair_slot* slot =
      t.object_index.capacity == 0 ? nullptr : odb_table_find_or_empty(t.object_index, probe);
  if (slot == nullptr || slot->value == 0) {
    odb_array_reserve(t.objects, 1);
    if (!odb_table_has_room(t.object_index)) {
      odb_table_reserve(t.object_index);
      slot = odb_table_find_or_empty(t.object_index, probe);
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
    prefetch_next_id_block_slot(t, object_type, object_id);
    odb_lookup_remember_object(t, made, slot);
    return t.objects.data[made.value - 1];
  }
  odb_lookup_remember_object(t, *slot, slot);
  return t.objects.data[slot->value - 1];
}

odb_type_group* type_group(odb_lookup_tables& t, uint32_t object_type) {
  if (t.last_type.value != 0 && t.last_type.key == object_type) {
    return &t.types.data[t.last_type.value - 1];
  }
  const odb_word_slot* slot = odb_table_find(t.type_index, odb_word_probe(object_type));
  if (slot == nullptr) return nullptr;
  t.last_type = *slot;
  return &t.types.data[slot->value - 1];
}

odb_type_group& make_type_group(odb_lookup_tables& t, uint32_t object_type) {
  if (odb_type_group* group = type_group(t, object_type)) return *group;
  odb_table_reserve(t.type_index);
  odb_array_reserve(t.types, 1);
  odb_type_group made{};
  made.greatest_known = 1;
  made.greatest_id = -1;
  t.types.data[t.types.size++] = made;
  odb_table_insert(t.type_index, odb_word_slot{object_type, t.types.size});
  return t.types.data[t.types.size - 1];
}

odb_free_slots* free_slots_of(odb_lookup_tables& t, uint32_t data_size) {
  const odb_word_slot* slot = odb_table_find(t.slot_index, odb_word_probe(data_size));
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
  const odb_key_slot probe = odb_key_probe(entry.object_type, entry.object_id, entry.attribute_id);
  if (odb_key_slot* slot = odb_table_find(t.keys, probe)) {
    slot->value |= ODB_SHARED_KEY;
  } else {
    odb_key_slot made = probe;
    made.value = entry.sequence + 1;
    odb_table_insert(t.keys, made);
  }
}

// Takes a record's key out of the key table, unless another live record of
// the object still has it.
void remove_key(const odb_record_index& index, odb_lookup_tables& t, const odb_record_entry& was,
                const odb_object_group& group) {
  odb_key_slot* slot =
      odb_table_find(t.keys, odb_key_probe(was.object_type, was.object_id, was.attribute_id));
  if (slot == nullptr) return;
  if ((slot->value & ODB_SHARED_KEY) != 0) {
    for (uint32_t i = 0; i < group.records.size; ++i) {
      const odb_record_entry* e = odb_index_at(index, group.records.data()[i]);
      if (e->sequence != was.sequence && e->attribute_id == was.attribute_id) return;
    }
  }
  odb_table_erase(t.keys, slot);
}

// The newest of the object's records at or below `limit` that has the
// attribute, or null.
odb_record_entry* newest_with_attribute(const odb_record_index& index,
                                        const odb_object_records& records, uint32_t limit,
                                        uint32_t attribute_id) {
  for (int64_t at = odb_at_or_below(records, limit); at >= 0; --at) {
    odb_record_entry* e = odb_index_at(index, records.data()[at]);
    if (e->attribute_id == attribute_id) return e;
  }
  return nullptr;
}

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
  if (!odb_table_has_room(t.object_index)) return false;
  // The home slot is the first of the probe order; most new objects find it
  // empty.
  const odb_pair_slot probe = odb_pair_probe(entry.object_type, entry.object_id);
  odb_pair_slot* slot = t.object_index.slots + odb_home_slot(t.object_index.capacity, probe);
  if (slot->value != 0) {
    slot = odb_table_find_or_empty(t.object_index, probe);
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
  odb_lookup_remember_object(t, placed, slot);
  ++t.changes;

  objects.data[objects.size++] = entry.sequence;
  if (type->greatest_known != 0 && entry.object_id != 0xFFFFFFFFu) {
    type->greatest_id = std::max<int64_t>(type->greatest_id, entry.object_id);
  }
  return true;
}


}  // namespace

void odb_lookup_reserve_live(odb_lookup_tables& t, uint32_t object_type, uint32_t object_id,
                             uint32_t attribute_id) {
  odb_object_group& group = make_object_group(t, object_type, object_id);
  odb_records_reserve(group.records, 1);
  if (group.keyed != 0) {
    odb_table_reserve(t.keys);
  } else if (group.records.size + 1 > kKeyedAbove) {
    odb_table_reserve(t.keys, group.records.size + 1);
  }
  if (attribute_id == ODB_ATTR_OBJECT) odb_array_reserve(make_type_group(t, object_type).objects, 1);
}

void odb_lookup_add_live(odb_lookup_tables& t, const odb_record_index& index,
                         const odb_record_entry& entry) {
  ++t.changes;
  odb_object_group& group = *object_group(t, entry.object_type, entry.object_id);
  odb_sorted_insert(group.records, entry.sequence);
  odb_lookup_count_live(t, entry.object_type, entry.object_id, group.records.size);
  if (group.records.size == 1) {
    // Its slot is in the caches: reserve_live has just looked it up, and
    // count_live has left it the last one. Record offsets are below 2^31.
    odb_pair_slot& slot = t.object_index.slots[t.last_object_at];
    if (slot.object_id == entry.object_id && slot.object_type == entry.object_type) {
      slot.first_sequence_hint = entry.sequence + 1;
      slot.offset_hint = static_cast<uint32_t>(entry.record_offset) + 1;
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
    if (!odb_sorted_insert(group.objects, entry.sequence) && group.stale > 0) --group.stale;
    if (group.greatest_known != 0 && entry.object_id != 0xFFFFFFFFu) {
      group.greatest_id = std::max<int64_t>(group.greatest_id, entry.object_id);
    }
  }
}

void odb_lookup_load_live_general(odb_lookup_tables& t, const odb_record_index& index,
                               const odb_record_entry& entry) {
  if (entry.attribute_id == ODB_ATTR_OBJECT) {
    if (!load_new_object(t, entry)) {
      odb_lookup_reserve_live(t, entry.object_type, entry.object_id, entry.attribute_id);
      odb_lookup_add_live(t, index, entry);
    }
    // Files mostly hold objects in runs of ids.
    prefetch_next_id_block_slot(t, entry.object_type, entry.object_id);
    return;
  }
  // add_live leaves last_object on the group of the entry it entered.
  odb_object_group* last = odb_last_object_group(t, entry.object_type, entry.object_id);
  if (last != nullptr && last->keyed == 0 && last->records.size < kKeyedAbove) {
    odb_records_reserve(last->records, 1);
    odb_sorted_insert(last->records, entry.sequence);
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
    odb_sorted_erase(group->records, was.sequence);
    odb_lookup_count_live(t, was.object_type, was.object_id, group->records.size);
    if (group->keyed != 0) {
      remove_key(index, t, was, *group);
      if (group->records.size <= kUnkeyedAtMost) {
        for (uint32_t i = 0; i < group->records.size; ++i) {
          const odb_record_entry* e = odb_index_at(index, group->records.data()[i]);
          odb_key_slot* slot =
              odb_table_find(t.keys, odb_key_probe(e->object_type, e->object_id, e->attribute_id));
          if (slot != nullptr) odb_table_erase(t.keys, slot);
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

void odb_lookup_count_live_by_search(odb_lookup_tables& t, uint32_t object_type, uint32_t object_id,
                                uint32_t live) {
  odb_pair_slot* slot = odb_table_find(t.object_index, odb_pair_probe(object_type, object_id));
  if (slot == nullptr) return;
  slot->live = live;
  odb_lookup_remember_object(t, *slot, slot);
}

void odb_lookup_presize(odb_lookup_tables& t, uint32_t objects) {
  odb_table_reserve(t.object_index, objects);
  // The slots may have moved: last_object_at would name another.
  t.last_object = odb_pair_slot{};
  odb_array_reserve(t.objects, objects);
  // The load writes them next: the table all over (at a load of a half every
  // page of it takes keys), the groups in a row up to the estimate.
  odb_prefault(t.object_index.slots, std::size_t{t.object_index.capacity} * sizeof(odb_pair_slot));
  odb_prefault(t.objects.data + t.objects.size,
               std::size_t{std::min(objects, t.objects.capacity - t.objects.size)} *
                   sizeof(odb_object_group));
}

void odb_lookup_reserve_free(odb_lookup_tables& t, uint32_t data_size) {
  if (free_slots_of(t, data_size) == nullptr) {
    odb_table_reserve(t.slot_index);
    odb_array_reserve(t.free_slots, 1);
    t.free_slots.data[t.free_slots.size++] = odb_free_slots{};
    odb_table_insert(t.slot_index, odb_word_slot{data_size, t.free_slots.size});
  }
  odb_free_slots& slots = *free_slots_of(t, data_size);
  odb_array_reserve(slots.heap, slots.reserved + 1);
  ++slots.reserved;
}

void odb_lookup_add_free(odb_lookup_tables& t, const odb_record_entry& entry) {
  odb_free_slots& slots = *free_slots_of(t, entry.data_size);
  odb_heap_push(slots.heap, entry.sequence);
  if (slots.reserved > 0) --slots.reserved;
}

odb_record_entry* odb_lookup_free_slot(odb_lookup_tables& t, const odb_record_index& index,
                                       uint32_t data_size) {
  const odb_free_slots* slots = free_slots_of(t, data_size);
  if (slots == nullptr || slots->heap.size == 0) return nullptr;
  return odb_index_at(index, slots->heap.data[0]);
}

void odb_lookup_pop_free(odb_lookup_tables& t, uint32_t data_size) {
  odb_heap_pop(free_slots_of(t, data_size)->heap);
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
      const int64_t at = odb_at_or_below(*records, limit);
      return at < 0 ? nullptr : odb_index_at(index, records->data()[at]);
    }
    if (group->keyed == 0) return newest_with_attribute(index, *records, limit, key.attribute_id);
    const odb_key_slot* slot =
        odb_table_find(t.keys, odb_key_probe(key.object_type, key.object_id, key.attribute_id));
    if (slot == nullptr) return nullptr;
    if ((slot->value & ODB_SHARED_KEY) == 0) {
      const uint32_t sequence = (slot->value & ODB_KEY_SEQUENCE_MASK) - 1;
      return sequence <= limit ? odb_index_at(index, sequence) : nullptr;
    }
    return newest_with_attribute(index, *records, limit, key.attribute_id);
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
  odb_type_group* group = t.last_type.value != 0 && t.last_type.key == object_type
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
                   : odb_at_or_below(objects, limit);
  for (; at >= 0; --at) {
    odb_record_entry* e = odb_index_at(index, objects.data[at]);
    if (is_object_record_of(*e, object_type)) {
      group->walk_hint = at > 0 ? static_cast<uint32_t>(at - 1) : 0;
      if (at >= kPrefetchAhead && t.object_index.capacity >= kPrefetchFromSlots) {
        // Entries are fetched further ahead still, so that the entry whose
        // slot is fetched, and the one a step reads, have arrived: at twice
        // the distance the walk of 10^6 objects still waited for them, at
        // four times it no longer does (a tenth of its time).
        if (at >= kEntryPrefetchAhead) {
          odb_prefetch(odb_index_at(index, objects.data[at - kEntryPrefetchAhead]));
        }
        const odb_record_entry& ahead = *odb_index_at(index, objects.data[at - kPrefetchAhead]);
        odb_prefetch(home_slot(t, ahead.object_type, ahead.object_id));
      }
      return e;
    }
  }
  return nullptr;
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
  for (uint32_t i = 0; i < tables.objects.size; ++i) odb_records_release(tables.objects.data[i].records);
  odb_array_release(tables.objects);
  for (uint32_t i = 0; i < tables.types.size; ++i) odb_array_release(tables.types.data[i].objects);
  odb_array_release(tables.types);
  for (uint32_t i = 0; i < tables.free_slots.size; ++i) odb_array_release(tables.free_slots.data[i].heap);
  odb_array_release(tables.free_slots);
  odb_table_release(tables.keys);
  odb_table_release(tables.object_index);
  odb_table_release(tables.type_index);
  odb_table_release(tables.slot_index);
  const uint64_t changes = tables.changes + 1;
  tables = odb_lookup_tables{};
  tables.changes = changes;
}

}  // namespace odb
