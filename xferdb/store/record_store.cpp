#include "xferdb/store/record_store.h"

#include <algorithm>
#include <atomic>

#include "xferdb/core/call_frame.h"
#include "xferdb/file/file_format.h"
#include "xferdb/file/stream.h"
#include "xferdb/index/lookup_tables.h"
#include "xferdb/store/database_io.h"

namespace odb {
namespace {

constexpr uint32_t kZeroBlockSize = 4096;
constexpr uint8_t kZeros[kZeroBlockSize] = {};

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
template <class Writes>
void write_operation(odb_database* database, Writes&& writes) {
  const odb_stream::mark before = database->stream.pending_mark();
  database->writing_from = before;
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
    } else {
      database->stream.roll_back(before);
    }
    throw;
  }
}

// Gathers a small operation's bytes in the stream's buffer as one run, so
// that it is either all pending or all refused.
void make_room(odb_database* database, int64_t bytes) {
  if (bytes < ODB_STREAM_BUFFER_SIZE && !database->stream.make_room(static_cast<uint32_t>(bytes))) {
    odb_raise(ODB_E_WRITE);
  }
}

void write_flags(odb_database* database, const odb_record_entry& entry) {
  uint8_t bytes[2];
  odb_put_u16(bytes, entry.flags);
  odb_seek_to_write(database, entry.record_offset + 4);
  odb_write_exact(database, bytes, sizeof bytes);
}

}  // namespace

odb_record_entry* odb_write_record(odb_database* database, uint32_t object_type,
                                   uint32_t object_id, uint32_t attribute_id, const void* data,
                                   uint32_t size) {
  if (data == nullptr) size = 0;
  odb_require_writable(database);

  odb_record_entry record{};
  record.tag = ODB_BLOCK_TAG;
  record.header_size = ODB_RECORD_HEADER_SIZE;
  record.flags = 0;
  record.object_type = object_type;
  record.object_id = object_id;
  record.attribute_id = attribute_id;
  record.data_size = size;

  odb_lookup_reserve_live(database->lookup, object_type, object_id, attribute_id);
  if (odb_record_entry* slot = odb_lookup_free_slot(database->lookup, database->records, size)) {
    record.record_offset = slot->record_offset;
    record.data_offset = slot->data_offset;
    record.sequence = slot->sequence;
    // The slot becomes live only when its flags are rewritten, after its new
    // key and data: a write cut short on the way leaves a deleted record.
    odb_record_entry staged = record;
    staged.flags = slot->flags;
    write_operation(database, [&] {
      make_room(database, ODB_RECORD_HEADER_SIZE + int64_t{size});
      odb_seek_to_write(database, slot->record_offset);
      odb_write_record_header(database, staged);
      odb_write_exact(database, data, size);
      write_flags(database, record);
    });
    odb_lookup_take_free(database->lookup, size);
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
  record.data_offset = static_cast<int32_t>(end + ODB_RECORD_HEADER_SIZE);
  try {
    write_operation(database, [&] {
      make_room(database, ODB_RECORD_HEADER_SIZE + int64_t{size});
      odb_seek_to_write(database, end);
      odb_write_record_header(database, record);
      odb_write_exact(database, data, size);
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

void odb_delete_record(odb_database* database, odb_record_entry* entry, bool prepared) {
  if (entry == nullptr) return;
  odb_require_writable(database);
  odb_require_rewritable(database, *entry);

  odb_record_entry deleted = *entry;
  deleted.tag = ODB_BLOCK_TAG;
  deleted.flags = static_cast<uint16_t>(entry->flags | ODB_RECORD_DELETED);
  deleted.object_type = 0;
  deleted.object_id = 0;
  deleted.attribute_id = 0;
  // header_size stays the record's own, so its extent does not change.
  const int64_t extent = int64_t{entry->header_size} + entry->data_size;
  const bool reusable = entry->header_size == ODB_RECORD_HEADER_SIZE;  // rewritable, checked above
  if (!prepared) odb_prepare_delete(database, *entry);
  // The entry takes the deleted header once it went through; the tables follow.
  auto record_deletion = [&] {
    const odb_record_entry was = *entry;
    *entry = deleted;
    odb_lookup_remove_live(database->lookup, database->records, was);
    if (reusable) odb_lookup_add_free(database->lookup, *entry);
  };
  if (entry->header_size == ODB_RECORD_HEADER_SIZE && extent < ODB_STREAM_BUFFER_SIZE) {
    // Header and zeros as one run: the deletion happens whole or not at all.
    write_operation(database, [&] {
      make_room(database, extent);
      odb_seek_to_write(database, entry->record_offset);
      odb_write_record_header(database, deleted);
      odb_write_zeros(database, entry->data_size);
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
    odb_seek_to_write(database, entry->data_offset);
    odb_write_zeros(database, entry->data_size);
  });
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
    odb_seek_to_write(database, entry.data_offset);
    odb_write_exact(database, data, size);
  });
}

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
    const int64_t end = int64_t{e->data_offset} + e->data_size;
    cut = end <= on_disk ? end : e->record_offset;
    break;
  }
  // A failed cut is tried again: the tail must not stay torn if it can be
  // helped.
  for (int attempt = 0; attempt < 3 && !database->stream.truncate(cut); ++attempt) {
  }
  for (odb_record_entry* e = odb_index_head(database->records);
       e != nullptr && e->record_offset >= cut; e = odb_index_next(database->records, *e)) {
    if (!is_deleted(*e) && e->lost == 0) {
      odb_lookup_remove_live(database->lookup, database->records, *e);
    }
    e->lost = 1;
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
