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

// --- the objects ----------------------------------------------------------

// A walk's caller usually opens a context on each object it lists: the slot
// of an object a few steps ahead is fetched while the caller works on this
// one, so that its lookup does not wait for memory. A few steps ahead the
// fetch has time to arrive.
constexpr int64_t kPrefetchAhead = 8;
constexpr int64_t kEntryPrefetchAhead = 4 * kPrefetchAhead;
// Fewer pages than this (256 KiB of slots, 32,768 objects) stay in the
// processor's caches, where the fetch would only cost time.
constexpr uint32_t kPrefetchFromPages = uint32_t{1} << 11;

bool is_live_record_of(const odb_record_entry& e, uint32_t object_type, uint32_t object_id) {
  return (e.flags & ODB_RECORD_DELETED) == 0 && e.lost == 0 && e.object_id == object_id &&
         e.object_type == object_type;
}

// The slot of (type, id), its page made when there is none; its room must be
// reserved.
odb_object_slot& make_object_slot(odb_lookup_tables& t, uint32_t object_type, uint32_t object_id) {
  if (odb_object_slot* slot = odb_lookup_object_slot(t, object_type, object_id)) return *slot;
  odb_object_slot& slot = odb_make_object_slot(t.objects, object_type, object_id);
  t.last_object_type = object_type;
  t.last_object_id = object_id;
  t.last_object = &slot;
  return slot;
}

odb_object_group& group_of(odb_lookup_tables& t, const odb_object_slot& slot) {
  return *odb_chunked_at(t.groups, odb_group_number(slot.records));
}

// The newest entry of the run at or below `limit` that is a live record of
// (type, id) with the attribute (any, when it is 0), or null.
odb_record_entry* newest_in_run(const odb_record_index& index, odb_run run, uint32_t limit,
                                uint32_t object_type, uint32_t object_id, uint32_t attribute_id) {
  if (limit < run.first) return nullptr;
  for (uint32_t sequence = std::min(run.last, limit);; --sequence) {
    odb_record_entry* e = odb_index_at(index, sequence);
    if (is_live_record_of(*e, object_type, object_id) &&
        (attribute_id == 0 || e->attribute_id == attribute_id)) {
      return e;
    }
    if (sequence == run.first) return nullptr;
  }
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

odb_type_group* type_group(odb_lookup_tables& t, uint32_t object_type) {
  return odb_word_map_find(t.types, object_type);
}

odb_type_group& make_type_group(odb_lookup_tables& t, uint32_t object_type) {
  odb_type_group made{};
  made.greatest_known = 1;
  made.greatest_id = -1;
  return odb_word_map_make(t.types, object_type, made);
}

odb_free_slots* free_slots_of(odb_lookup_tables& t, uint32_t data_size) {
  return odb_word_map_find(t.free_slots, data_size);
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

// An object whose records lie further apart than a run allows: its run's
// live records and the new one become a group, in the block reserved for it
// when they do not fit in place, keyed when they are many.
void make_group(odb_lookup_tables& t, const odb_record_index& index, odb_object_slot& slot,
                const odb_record_entry& added) {
  odb_object_group group{};
  uint32_t sequences[ODB_SPARE_SEQUENCES];
  uint32_t count = 0;
  if (slot.records != 0) {
    const odb_run run = odb_run_of(slot.records);
    for (uint32_t sequence = run.first; sequence <= run.last; ++sequence) {
      if (is_live_record_of(*odb_index_at(index, sequence), added.object_type, added.object_id)) {
        sequences[count++] = sequence;
      }
    }
  }
  // Outside the run, so before its first entry or after its last.
  uint32_t* at = std::lower_bound(sequences, sequences + count, added.sequence);
  std::memmove(at + 1, at, static_cast<std::size_t>(sequences + count - at) * sizeof(uint32_t));
  *at = added.sequence;
  ++count;
  odb_object_records& records = group.records;
  if (count > odb_object_records::kInPlace) {
    records.block = t.spare_sequences;
    records.capacity = ODB_SPARE_SEQUENCES;
    t.spare_sequences = nullptr;
  }
  std::memcpy(records.data(), sequences, count * sizeof(uint32_t));
  records.size = count;
  const uint32_t number = odb_chunked_add(t.groups);
  *odb_chunked_at(t.groups, number) = group;
  slot.records = odb_group_records(number);
  odb_object_group& made = group_of(t, slot);
  if (count > kKeyedAbove) {
    for (uint32_t i = 0; i < count; ++i) add_key(t, *odb_index_at(index, sequences[i]));
    made.keyed = 1;
  }
}

// The object record of an object the tables do not hold yet, entered by the
// load with the same result as reserve_live and add_live: its slot is empty,
// its page and the room of its type's objects are there, and its sequence,
// the greatest so far, goes at the end of its type's objects. False, with
// nothing changed, otherwise: the general path does the rest.
bool load_new_object(odb_lookup_tables& t, const odb_record_entry& entry) {
  odb_type_group* type = type_group(t, entry.object_type);
  if (type == nullptr) return false;
  odb_array<uint32_t>& objects = type->objects;
  if (objects.size == objects.capacity) return false;
  if (objects.size > 0 && objects.data[objects.size - 1] >= entry.sequence) return false;
  odb_object_slot* slot = odb_lookup_object_slot(t, entry.object_type, entry.object_id);
  if (slot == nullptr || slot->records != 0 || !odb_run_fits(entry.sequence, entry.sequence)) {
    return false;
  }
  // Record offsets are below 2^31.
  *slot = odb_object_slot{odb_run_records(entry.sequence, entry.sequence),
                          static_cast<uint32_t>(entry.record_offset) + 1};
  ++t.changes;
  objects.data[objects.size++] = entry.sequence;
  if (type->greatest_known != 0 && entry.object_id != 0xFFFFFFFFu) {
    type->greatest_id = std::max<int64_t>(type->greatest_id, entry.object_id);
  }
  return true;
}

// The first or the last entry of the slot's run was live record `gone` of
// the object and is no longer: the run shrinks to the live records left, or
// the object has none. The entry of `gone` may hold anything now, so it is
// passed over.
void shrink_run(const odb_record_index& index, odb_object_slot& slot, const odb_record_entry& was) {
  const odb_run run = odb_run_of(slot.records);
  const uint32_t gone = was.sequence;
  if (gone != run.first && gone != run.last) return;
  uint32_t first = run.first;
  uint32_t last = run.last;
  auto live = [&](uint32_t sequence) {
    return sequence != gone &&
           is_live_record_of(*odb_index_at(index, sequence), was.object_type, was.object_id);
  };
  while (first <= last && !live(first)) ++first;
  while (last > first && !live(last)) --last;
  slot.records = first > last ? 0 : odb_run_records(first, last);
}

}  // namespace

void odb_lookup_reserve_live(odb_lookup_tables& t, uint32_t object_type, uint32_t object_id,
                             uint32_t attribute_id) {
  odb_pages_reserve(t.objects, object_type, object_id);
  odb_object_slot& slot = make_object_slot(t, object_type, object_id);
  if (odb_records_are_group(slot.records)) {
    odb_object_group& group = group_of(t, slot);
    odb_records_reserve(group.records, 1);
    if (group.keyed != 0) {
      odb_table_reserve(t.keys);
    } else if (group.records.size + 1 > kKeyedAbove) {
      odb_table_reserve(t.keys, group.records.size + 1);
    }
  } else {
    // The record may not join the run: the run and the record then become a
    // group, which may need a block and keys.
    odb_chunked_reserve(t.groups);
    if (slot.records != 0) {
      if (t.spare_sequences == nullptr) {
        t.spare_sequences = static_cast<uint32_t*>(
            odb_alloc_zeroed(ODB_SPARE_SEQUENCES * sizeof(uint32_t)));
      }
      odb_table_reserve(t.keys, ODB_SPARE_SEQUENCES);
    }
  }
  if (attribute_id == ODB_ATTR_OBJECT) odb_array_reserve(make_type_group(t, object_type).objects, 1);
}

void odb_lookup_add_live(odb_lookup_tables& t, const odb_record_index& index,
                         const odb_record_entry& entry) {
  ++t.changes;
  odb_object_slot& slot = *odb_lookup_object_slot(t, entry.object_type, entry.object_id);
  const uint32_t sequence = entry.sequence;
  if (slot.records == 0) {
    if (odb_run_fits(sequence, sequence)) {
      // Record offsets are below 2^31.
      slot = odb_object_slot{odb_run_records(sequence, sequence),
                             static_cast<uint32_t>(entry.record_offset) + 1};
    } else {
      make_group(t, index, slot, entry);
    }
  } else if (!odb_records_are_group(slot.records)) {
    const odb_run run = odb_run_of(slot.records);
    const uint32_t first = std::min(run.first, sequence);
    const uint32_t last = std::max(run.last, sequence);
    if (odb_run_fits(first, last)) {
      slot.records = odb_run_records(first, last);
    } else {
      make_group(t, index, slot, entry);
    }
  } else {
    odb_object_group& group = group_of(t, slot);
    odb_sorted_insert(group.records, sequence);
    if (group.keyed != 0) {
      add_key(t, entry);
    } else if (group.records.size > kKeyedAbove) {
      for (uint32_t i = 0; i < group.records.size; ++i) {
        add_key(t, *odb_index_at(index, group.records.data()[i]));
      }
      group.keyed = 1;
    }
  }
  if (entry.attribute_id == ODB_ATTR_OBJECT) {
    odb_type_group& group = *type_group(t, entry.object_type);
    if (!odb_sorted_insert(group.objects, sequence) && group.stale > 0) --group.stale;
    if (group.greatest_known != 0 && entry.object_id != 0xFFFFFFFFu) {
      group.greatest_id = std::max<int64_t>(group.greatest_id, entry.object_id);
    }
  }
}

void odb_lookup_load_live_general(odb_lookup_tables& t, const odb_record_index& index,
                                  const odb_record_entry& entry) {
  if (entry.attribute_id == ODB_ATTR_OBJECT && load_new_object(t, entry)) return;
  odb_lookup_reserve_live(t, entry.object_type, entry.object_id, entry.attribute_id);
  odb_lookup_add_live(t, index, entry);
}

void odb_lookup_remove_live(odb_lookup_tables& t, const odb_record_index& index,
                            const odb_record_entry& was) {
  ++t.changes;
  odb_object_slot* slot = odb_lookup_object_slot(t, was.object_type, was.object_id);
  if (slot != nullptr && slot->records != 0) {
    if (!odb_records_are_group(slot->records)) {
      shrink_run(index, *slot, was);
    } else {
      odb_object_group& group = group_of(t, *slot);
      odb_sorted_erase(group.records, was.sequence);
      if (group.keyed != 0) {
        remove_key(index, t, was, group);
        if (group.records.size <= kUnkeyedAtMost) {
          for (uint32_t i = 0; i < group.records.size; ++i) {
            const odb_record_entry* e = odb_index_at(index, group.records.data()[i]);
            odb_key_slot* key =
                odb_table_find(t.keys, odb_key_probe(e->object_type, e->object_id, e->attribute_id));
            if (key != nullptr) odb_table_erase(t.keys, key);
          }
          group.keyed = 0;
        }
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

void odb_lookup_presize(odb_lookup_tables& t, uint32_t objects, const odb_type_estimate* types,
                        uint32_t type_count) {
  odb_pages_presize(t.objects, objects / ODB_PAGE_IDS + 1);
  for (uint32_t i = 0; i < type_count; ++i) {
    const uint32_t of_type = types[i].objects;
    odb_pages_presize_type(t.objects, types[i].object_type, of_type / ODB_PAGE_IDS + 1);
    // A sixteenth more than the estimate: the type's objects are one array,
    // which would otherwise double, and hold the old and the new block at
    // once, for an estimate that fell a little short.
    odb_array_reserve(make_type_group(t, types[i].object_type).objects,
                      of_type + of_type / 16 + 16);
  }
}

void odb_lookup_reserve_free(odb_lookup_tables& t, uint32_t data_size) {
  odb_free_slots& slots = odb_word_map_make(t.free_slots, data_size, odb_free_slots{});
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
    const odb_object_slot* slot = odb_lookup_object_slot(t, key.object_type, key.object_id);
    if (slot == nullptr || slot->records == 0) return nullptr;
    if (!odb_records_are_group(slot->records)) {
      return newest_in_run(index, odb_run_of(slot->records), limit, key.object_type, key.object_id,
                           key.attribute_id);
    }
    odb_object_group& group = group_of(t, *slot);
    const odb_object_records* records = &group.records;
    if (key.attribute_id == 0) {
      const int64_t at = odb_at_or_below(*records, limit);
      return at < 0 ? nullptr : odb_index_at(index, records->data()[at]);
    }
    if (group.keyed == 0) return newest_with_attribute(index, *records, limit, key.attribute_id);
    const odb_key_slot* found =
        odb_table_find(t.keys, odb_key_probe(key.object_type, key.object_id, key.attribute_id));
    if (found == nullptr) return nullptr;
    if ((found->value & ODB_SHARED_KEY) == 0) {
      const uint32_t sequence = (found->value & ODB_KEY_SEQUENCE_MASK) - 1;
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
  // A walk asks for the type of its step before: that group costs no probe.
  odb_type_group* group = type_group(t, object_type);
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
      if (at >= kPrefetchAhead && t.objects.store.count >= kPrefetchFromPages) {
        // Entries are fetched further ahead still, so that the entry whose
        // slot is fetched, and the one a step reads, have arrived: at twice
        // the distance the walk of 10^6 objects still waited for them, at
        // four times it no longer does (a tenth of its time).
        if (at >= kEntryPrefetchAhead) {
          odb_prefetch(odb_index_at(index, objects.data[at - kEntryPrefetchAhead]));
        }
        const odb_record_entry& ahead = *odb_index_at(index, objects.data[at - kPrefetchAhead]);
        if (const odb_object_slot* slot =
                odb_find_object_slot(t.objects, ahead.object_type, ahead.object_id)) {
          odb_prefetch(slot);
        }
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
  for (uint32_t i = 0; i < tables.groups.count; ++i) {
    odb_records_release(odb_chunked_at(tables.groups, i)->records);
  }
  odb_chunked_free(tables.groups);
  odb_release(tables.spare_sequences, ODB_SPARE_SEQUENCES * sizeof(uint32_t));
  odb_pages_free(tables.objects);
  for (uint32_t i = 0; i < tables.types.elements.size; ++i) {
    odb_array_release(tables.types.elements.data[i].objects);
  }
  odb_word_map_release(tables.types);
  for (uint32_t i = 0; i < tables.free_slots.elements.size; ++i) {
    odb_array_release(tables.free_slots.elements.data[i].heap);
  }
  odb_word_map_release(tables.free_slots);
  odb_table_release(tables.keys);
  const uint64_t changes = tables.changes + 1;
  tables = odb_lookup_tables{};
  tables.changes = changes;
}

}  // namespace odb
