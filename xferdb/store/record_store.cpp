// SPDX-License-Identifier: MIT
#include "xferdb/store/record_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "xferdb/core/call_frame.h"
#include "xferdb/core/small_copy.h"
#include "xferdb/file/file_format.h"
#include "xferdb/file/stream.h"
#include "xferdb/index/lookup_tables.h"
#include "xferdb/store/database_io.h"

namespace odb {
namespace {

// Zeros for the fill of a deleted record, in writes of up to this many bytes.
constexpr uint32_t kZeroBlockSize = 64 * 1024;
constexpr uint8_t kZeros[kZeroBlockSize] = {};
// An appended value of at most this many bytes is handed to the stream
// together with its header, in one write.
constexpr uint32_t kJoinedValueSize = 64;

bool is_deleted(const odb_record_entry& entry) { return (entry.flags & ODB_RECORD_DELETED) != 0; }

}  // namespace

odb_record_entry* odb_find_record(odb_database* database, odb_record_entry* start,
                                  const odb_record_key& key) {
  return odb_lookup_find(database->lookup, database->records, start, key);
}

bool odb_is_reusable_slot(const odb_database* database, const odb_record_entry& entry) {
  return is_deleted(entry) && entry.lost == 0 && entry.header_size == ODB_RECORD_HEADER_SIZE &&
         odb_is_rewritable(database, entry);
}

odb_record_entry* odb_find_first(odb_database* database, const odb_record_key& key) {
  return odb_find_record(database, odb_index_head(database->records), key);
}

odb_record_entry* odb_find_next(odb_database* database, const odb_record_entry& previous,
                                const odb_record_key& key) {
  return odb_find_record(database, odb_index_next(database->records, previous), key);
}

bool odb_is_rewritable(const odb_database* database, const odb_record_entry& entry) {
  if (entry.header_size < ODB_RECORD_HEADER_SIZE) return false;
  // A record before this one whose header is shorter than 22 bytes can end
  // inside the 22 bytes that a header rewrite here would write: those bytes
  // are also fields of the earlier header. Records lie in file order by
  // sequence, and each begins after the one before, so when one earlier
  // header ends in time, every header before it does too.
  if (entry.sequence == 0) return true;
  const odb_record_entry* earlier = odb_index_at(database->records, entry.sequence - 1);
  return int64_t{earlier->record_offset} + ODB_RECORD_HEADER_SIZE <= entry.record_offset;
}

void odb_require_rewritable(const odb_database* database, const odb_record_entry& entry) {
  if (!odb_is_rewritable(database, entry)) odb_raise(ODB_E_BAD_RECORD);
}

void odb_write_record_header(odb_database* database, const odb_record_entry& entry) {
  uint8_t bytes[ODB_RECORD_HEADER_SIZE];
  odb_encode_record_header(odb_header_of(entry), bytes);
  odb_write_exact(database, bytes, sizeof bytes);
}

namespace {

// The writes of one record operation. When they fail, the file is left
// whole: the operation's bytes that had not reached it are taken back, and
// what earlier operations wrote stays; when a failed flush may have lost bytes
// written before, the file is cut back to its last whole record instead (and
// the stream refuses writes from then on).
//
// The handle is marked as writing meanwhile, for the flush at exit
// (open_handles.cpp): a thread ended by the system in the middle of the
// operation must not have half of it written for it. The fences keep the
// compiler from moving the writes out of the marked span.
//
// What was pending when the operation began is kept in the handle alone, and
// taken back from there: operations do not nest. (A copy on the stack as well
// would be copied into the handle whole right after its fields were stored
// one by one, a read that waits for those stores to land.)
template <class Writes>
void write_operation(odb_database* database, Writes&& writes) {
  database->writing_from = database->stream.pending_mark();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  database->writing = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  struct unmark {
    odb_database* database;
    ~unmark() {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      database->writing = false;
    }
  } marked{database};
  try {
    writes();
  } catch (const odb_failure&) {
    if (database->stream.lost_writes()) {
      odb_cut_torn_tail(database);
      odb_read_back_lost_headers(database);
    } else {
      database->stream.roll_back(database->writing_from);
    }
    throw;
  }
}

// Gathers a small operation's bytes in the stream's buffer as one run, so
// that it is either all pending or all refused.
void make_room(odb_database* database, int64_t bytes) {
  if (bytes < ODB_STREAM_DIRECT_WRITE && !database->stream.make_room(static_cast<uint32_t>(bytes))) {
    odb_raise(ODB_E_WRITE);
  }
}

// The flags that make a reused slot live reach the file after everything
// written before the next flush, its new key and data included.
void write_flags_after(odb_database* database, const odb_record_entry& entry) {
  uint8_t bytes[2];
  odb_put_u16(bytes, entry.flags);
  odb_seek_to_write(database, entry.record_offset + 4);
  if (!database->stream.write_after(bytes, sizeof bytes)) odb_raise(ODB_E_WRITE);
}

// Bytes written after the stream's later pieces must not overtake them: an
// object record made live in a slot, or deleted by a removal, is on disk
// before anything written next (its attributes, or the same object made
// again).
void flush_if_writes_after_pending(odb_database* database) {
  if (database->stream.has_later_writes() && !database->stream.flush()) odb_raise(ODB_E_WRITE);
}

}  // namespace

odb_record_entry* odb_write_record(odb_database* database, uint32_t object_type,
                                   uint32_t object_id, uint32_t attribute_id, const void* data,
                                   uint32_t size, odb_room room) {
  if (data == nullptr) size = 0;
  odb_require_writable(database);

  odb_record_entry record{};
  record.header_size = ODB_RECORD_HEADER_SIZE;
  record.flags = 0;
  record.object_type = object_type;
  record.object_id = object_id;
  record.attribute_id = attribute_id;
  record.data_size = size;

  if (room == odb_room::make) {
    odb_lookup_reserve_live(database->lookup, object_type, object_id, attribute_id);
  }
  const bool object_record = attribute_id == ODB_ATTR_OBJECT;
  if (odb_record_entry* slot = odb_lookup_free_slot(database->lookup, database->records, size)) {
    record.record_offset = slot->record_offset;
    record.sequence = slot->sequence;
    // The slot becomes live only when its flags are rewritten, after its new
    // key and data: a write cut short on the way leaves a deleted record.
    odb_record_entry staged = record;
    staged.flags = slot->flags;
    write_operation(database, [&] {
      if (object_record) flush_if_writes_after_pending(database);
      make_room(database, ODB_RECORD_HEADER_SIZE + int64_t{size});
      odb_seek_to_write(database, slot->record_offset);
      odb_write_record_header(database, staged);
      odb_write_exact(database, data, size);
      write_flags_after(database, record);
      if (object_record) flush_if_writes_after_pending(database);
    });
    odb_lookup_pop_free(database->lookup, size);
    *slot = record;
    odb_lookup_add_live(database->lookup, database->records, *slot);
    return slot;
  }

  // The entry is made before anything is written, so a record never reaches
  // the file without one.
  odb_index_reserve(database->records);
  const int64_t end = odb_seek_end_to_write(database);
  if (end + ODB_RECORD_HEADER_SIZE + static_cast<int64_t>(size) > ODB_MAX_FILE_SIZE) {
    odb_raise(ODB_E_WRITE);
  }
  record.record_offset = static_cast<int32_t>(end);
  try {
    write_operation(database, [&] {
      if (object_record) flush_if_writes_after_pending(database);
      make_room(database, ODB_RECORD_HEADER_SIZE + int64_t{size});
      odb_seek_to_write(database, end);
      if (size <= kJoinedValueSize) {
        // A small record goes to the stream as one piece of bytes, put
        // together in the stream's buffer when it continues the last piece
        // there (an append after an append), else here.
        const uint32_t count = ODB_RECORD_HEADER_SIZE + size;
        uint8_t bytes[ODB_RECORD_HEADER_SIZE + kJoinedValueSize];
        uint8_t* place = database->stream.append_place(count);
        uint8_t* out = place != nullptr ? place : bytes;
        odb_encode_record_header(odb_header_of(record), out);
        odb_copy_small(out + ODB_RECORD_HEADER_SIZE, static_cast<const uint8_t*>(data), size);
        if (place == nullptr) odb_write_exact(database, bytes, count);
      } else {
        odb_write_record_header(database, record);
        odb_write_exact(database, data, size);
      }
    });
  } catch (const odb_failure&) {
    // A large value goes to the file directly; cut back what of it arrived.
    if (!database->stream.lost_writes()) database->stream.truncate(end);
    throw;
  }
  odb_record_entry* added = odb_index_add(database->records, record);
  odb_lookup_add_live(database->lookup, database->records, *added);
  return added;
}

odb_record_entry* odb_replace_record(odb_database* database, odb_record_entry& entry,
                                     const void* data, uint32_t size) {
  // The room for the new record, and for the deletion, is made first, so that
  // running out of memory cannot leave the record deleted.
  odb_require_writable(database);
  odb_require_rewritable(database, entry);
  const uint32_t object_type = entry.object_type;
  const uint32_t object_id = entry.object_id;
  const uint32_t attribute_id = entry.attribute_id;
  odb_reserve_record(database, object_type, object_id, attribute_id);
  odb_prepare_delete(database, entry);
  odb_delete_record(database, &entry, odb_room::made);
  return odb_write_record(database, object_type, object_id, attribute_id, data, size,
                          odb_room::made);
}

void odb_delete_record(odb_database* database, odb_record_entry* entry, odb_room room,
                       odb_delete_order order) {
  if (entry == nullptr) return;
  odb_require_writable(database);
  odb_require_rewritable(database, *entry);

  odb_record_entry deleted = *entry;
  deleted.flags = static_cast<uint16_t>(entry->flags | ODB_RECORD_DELETED);
  deleted.object_type = 0;
  deleted.object_id = 0;
  deleted.attribute_id = 0;
  // header_size stays the record's own, so its extent does not change.
  const int64_t extent = int64_t{entry->header_size} + entry->data_size;
  const bool reusable = entry->header_size == ODB_RECORD_HEADER_SIZE;  // rewritable, checked above
  if (room == odb_room::make) odb_prepare_delete(database, *entry);
  // The entry takes the deleted header once it went through; the tables follow.
  auto record_deletion = [&] {
    const odb_record_entry was = *entry;
    *entry = deleted;
    odb_lookup_remove_live(database->lookup, database->records, was);
    if (reusable) odb_lookup_add_free(database->lookup, *entry);
  };
  if (entry->header_size == ODB_RECORD_HEADER_SIZE && extent < ODB_STREAM_DIRECT_WRITE) {
    // Header and zeros as one run: the deletion happens whole or not at all.
    write_operation(database, [&] {
      make_room(database, extent);
      odb_seek_to_write(database, entry->record_offset);
      if (order == odb_delete_order::after_the_rest) {
        uint8_t bytes[ODB_RECORD_HEADER_SIZE];
        odb_encode_record_header(odb_header_of(deleted), bytes);
        if (!database->stream.write_after(bytes, sizeof bytes)) odb_raise(ODB_E_WRITE);
        for (uint32_t left = entry->data_size; left > 0;) {
          const uint32_t chunk = std::min(left, kZeroBlockSize);
          if (!database->stream.write_after(kZeros, chunk)) odb_raise(ODB_E_WRITE);
          left -= chunk;
        }
      } else {
        odb_write_record_header(database, deleted);
        odb_write_zeros(database, entry->data_size);
      }
    });
    record_deletion();
    return;
  }
  // A large or spaced-out record: the deleted header goes to disk first, so
  // that a failure during the zero fill leaves a deleted record whose data is
  // partly old, never a live record with zeroed data.
  write_operation(database, [&] {
    odb_seek_to_write(database, entry->record_offset);
    odb_write_record_header(database, deleted);
    if (!database->stream.flush()) odb_raise(ODB_E_WRITE);
  });
  record_deletion();
  write_operation(database, [&] {
    odb_seek_to_write(database, odb_data_offset(*entry));
    odb_write_zeros(database, entry->data_size);
  });
}

void odb_delete_object(odb_database* database, uint32_t object_type, uint32_t object_id) {
  const odb_record_key key{object_type, object_id, 0};
  odb_record_entry* first = odb_find_first(database, key);
  if (first == nullptr) return;
  odb_require_writable(database);
  // Room for every deletion first: running out of memory changes nothing.
  //
  // The object's own record is deleted after its attributes: a removal cut
  // short by a failed write then leaves the object in place with some of
  // its attributes gone, never attributes without their object, which no
  // context could reach to remove them. A few records (an object's usually
  // lie back to back) are deleted from the lowest offset up, so that the
  // attributes join one pending piece. Where a record cannot be rewritten,
  // the removal keeps to list order (newest first), so that the refusal
  // keeps exactly the deletions made before it in that order.
  constexpr int kInFileOrderAtMost = 16;
  odb_record_entry* in_list_order[kInFileOrderAtMost];
  int count = 0;
  bool refusable = false;
  for (odb_record_entry* e = first; e != nullptr; e = odb_find_next(database, *e, key)) {
    odb_prepare_delete(database, *e);
    if (!odb_is_rewritable(database, *e)) refusable = true;
    // List order is the reverse of file order.
    if (count < kInFileOrderAtMost) in_list_order[count] = e;
    ++count;
  }
  if (refusable) {
    for (odb_record_entry* e = first; e != nullptr; e = odb_find_next(database, *e, key)) {
      odb_delete_record(database, e, odb_room::made);
    }
    return;
  }
  // The attributes: from the lowest offset up when they are few, else
  // newest first.
  if (count <= kInFileOrderAtMost) {
    for (int i = count - 1; i >= 0; --i) {
      if (in_list_order[i]->attribute_id != ODB_ATTR_OBJECT) {
        odb_delete_record(database, in_list_order[i], odb_room::made);
      }
    }
  } else {
    for (odb_record_entry* e = first; e != nullptr; e = odb_find_next(database, *e, key)) {
      if (e->attribute_id != ODB_ATTR_OBJECT) odb_delete_record(database, e, odb_room::made);
    }
  }
  // Then what is left: the object records, which the stream writes after
  // everything else it holds, the attributes' deletions included.
  for (odb_record_entry* e = odb_find_first(database, key); e != nullptr;
       e = odb_find_next(database, *e, key)) {
    odb_delete_record(database, e, odb_room::made, odb_delete_order::after_the_rest);
  }
}

void odb_prepare_delete(odb_database* database, const odb_record_entry& entry) {
  if (entry.header_size == ODB_RECORD_HEADER_SIZE) {
    odb_lookup_reserve_free(database->lookup, entry.data_size);
  }
}

void odb_overwrite_record_data(odb_database* database, odb_record_entry& entry,
                               const void* data, uint32_t size) {
  if (size == 0) return;  // nothing to write
  odb_require_writable(database);
  // Only the data is written; it overlaps a header only when the record's own
  // header is shorter than 22 bytes.
  if (entry.header_size < ODB_RECORD_HEADER_SIZE) odb_raise(ODB_E_BAD_RECORD);
  write_operation(database, [&] {
    make_room(database, size);
    odb_seek_to_write(database, odb_data_offset(entry));
    odb_write_exact(database, data, size);
  });
}

namespace {

void mark_lost(odb_database* database, odb_record_entry& entry) {
  if (!is_deleted(entry) && entry.lost == 0) odb_lookup_remove_live(database->lookup, database->records, entry);
  entry.lost = 1;
}

// The sequence number of the first entry whose 22 header bytes end after
// offset; entries lie in file order by sequence.
uint32_t first_header_reaching(odb_database* database, int64_t offset) {
  // A partition point over the sequence numbers, written out: the entries lie
  // in chunks, not in one array, and std::ranges::partition_point over
  // std::views::iota does not compile with clang 14 (the sanitizer build)
  // against libstdc++ 12.
  uint32_t low = 0;
  uint32_t high = database->records.count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (int64_t{odb_index_at(database->records, mid)->record_offset} + ODB_RECORD_HEADER_SIZE <= offset) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Sets the entry to the header the file holds. A header that cannot be read,
// or that no longer has the entry's shape, leaves the entry lost.
void read_back_header(odb_database* database, odb_record_entry& entry) {
  if (entry.header_size < ODB_RECORD_HEADER_SIZE) return;  // never rewritten
  uint8_t bytes[ODB_RECORD_HEADER_SIZE];
  if (!database->stream.seek(entry.record_offset) || !database->stream.read(bytes, sizeof bytes)) {
    mark_lost(database, entry);
    return;
  }
  const odb_record_header h = odb_decode_record_header(bytes);
  if (h.tag != ODB_BLOCK_TAG || h.header_size != entry.header_size || h.data_size != entry.data_size) {
    mark_lost(database, entry);
    return;
  }
  if (h.flags == entry.flags && h.object_type == entry.object_type &&
      h.object_id == entry.object_id && h.attribute_id == entry.attribute_id) {
    return;
  }
  const bool now_live = (h.flags & ODB_RECORD_DELETED) == 0;
  if (!is_deleted(entry)) odb_lookup_remove_live(database->lookup, database->records, entry);
  entry.flags = h.flags;
  entry.object_type = h.object_type;
  entry.object_id = h.object_id;
  entry.attribute_id = h.attribute_id;
  if (!now_live) return;
  try {
    odb_lookup_reserve_live(database->lookup, entry.object_type, entry.object_id, entry.attribute_id);
  } catch (const odb_failure&) {
    entry.lost = 1;  // already out of the tables
    return;
  }
  odb_lookup_add_live(database->lookup, database->records, entry);
}

}  // namespace

void odb_cut_torn_tail(odb_database* database) {
  // What reached the disk is a prefix of what was written. The records are
  // back to back, so the last whole one is found from the index: the first
  // entry (nearest the end) that begins below the end on disk either fits
  // whole or is torn.
  const int64_t on_disk = database->stream.disk_length();
  int64_t cut = database->header_size;
  for (odb_record_entry* e = odb_index_head(database->records); e != nullptr;
       e = odb_index_next(database->records, *e)) {
    if (e->record_offset >= on_disk) continue;
    const int64_t end = odb_data_offset(*e) + e->data_size;
    cut = end <= on_disk ? end : e->record_offset;
    break;
  }
  // A failed cut is tried again: the tail must not stay torn if it can be
  // helped.
  for (int attempt = 0; attempt < 3 && !database->stream.truncate(cut); ++attempt) {
  }
  for (odb_record_entry* e = odb_index_head(database->records);
       e != nullptr && e->record_offset >= cut; e = odb_index_next(database->records, *e)) {
    mark_lost(database, *e);
  }
}

void odb_read_back_lost_headers(odb_database* database) {
  // Below the cut, the pending bytes may have reached the file whole, in
  // part or not at all: each header they touched is read back, so that the
  // index shows what the file holds.
  const int64_t cut = database->stream.disk_length();
  const odb_stream& stream = database->stream;
  for (uint32_t i = 0; i < stream.lost_range_count(); ++i) {
    const odb_stream::range lost = stream.lost_range(i);
    for (uint32_t s = first_header_reaching(database, lost.start);
         s < database->records.count; ++s) {
      odb_record_entry& e = *odb_index_at(database->records, s);
      if (e.record_offset >= lost.end || e.record_offset >= cut) break;
      if (e.lost == 0) read_back_header(database, e);
    }
  }
}

void odb_flush_whole_operations(odb_database* database) {
  if (!database->writing) {
    odb_flush_pending(database);
    return;
  }
  // A record operation was cut off midway: its bytes still pending are
  // dropped, and those of the operations before it are written.
  const odb_stream::mark from = database->writing_from;
  const bool flushed_since = database->stream.pending_mark().flushes != from.flushes;
  database->stream.roll_back(from);
  if (!odb_flush_pending(database)) return;  // cut back already
  if (!flushed_since) return;
  // The operation flushed on its way, and a large value goes to the file
  // directly: some of its bytes may be on disk, more than the stream knows
  // of when a platform write was cut off. The index holds every record but
  // this one's, so the file is cut back to its last whole record.
  if (database->stream.relearn_disk_length()) odb_cut_torn_tail(database);
}

bool odb_flush_pending(odb_database* database) {
  // A flush that fails may leave a torn record at the end of the file; the
  // index still knows where the records lie, so cut it back.
  if (database->stream.flush()) return true;
  odb_cut_torn_tail(database);
  return false;
}

void odb_write_zeros(odb_database* database, uint32_t count) {
  while (count > 0) {
    const uint32_t chunk = std::min(count, kZeroBlockSize);
    odb_write_exact(database, kZeros, chunk);
    count -= chunk;
  }
}

}  // namespace odb
