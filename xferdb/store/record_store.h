// SPDX-License-Identifier: MIT
// Finding, writing, reusing and deleting the records of a database file, with
// the index kept in step.
//
// After every operation that succeeds, every record in the file has exactly
// one index entry and the entry's header copy equals the header on disk. An
// operation that fails leaves the file whole and its entry as it was: what it
// had written is taken back, and a failed flush that may have lost earlier
// writes makes the file cut back to its last whole record (the handle then
// refuses every later write).
// Lookups go through odb_find_record, odb_find_next_object and
// odb_make_object_view alone, so how the index answers them is this module's
// business.
//
// Records whose header_size is not 22 are accepted by a reader. One above 22
// keeps its own header_size when it is deleted, so its extent does not change,
// and its slot is never reused; one below 22 overlaps its header with its
// data (and perhaps with the next record's header), so neither it nor a record
// that begins inside its 22 header bytes is ever rewritten, deleted or reused
// (ODB_E_BAD_RECORD).
#ifndef XFERDB_STORE_RECORD_STORE_H_
#define XFERDB_STORE_RECORD_STORE_H_

#include <cstdint>

#include "xferdb/index/lookup_tables.h"
#include "xferdb/store/database.h"

namespace odb {

// Whether the caller made the room an operation needs in the index and the
// lookup tables just before (odb_reserve_record, odb_prepare_delete), or the
// operation makes it itself.
enum class odb_room { make, made };

// Where a deletion goes among the stream's pending writes: in the order of
// writing, or after everything written before the stream's next flush (an
// object record after its attributes).
enum class odb_delete_order { in_order, after_the_rest };

// The first matching entry from `start` on in list order (start itself is
// tested first), or null; a null start gives null.
odb_record_entry* odb_find_record(odb_database* database, odb_record_entry* start,
                                  const odb_record_key& key);
// From the head of the index.
odb_record_entry* odb_find_first(odb_database* database, const odb_record_key& key);
// From the entry after `previous` in list order.
odb_record_entry* odb_find_next(odb_database* database, const odb_record_entry& previous,
                                const odb_record_key& key);

// A step of the object walk: the first live object record of the type after
// the entry of sequence `from` in list order (from the head when `from` is the
// index's count), or null when there is none. Inline: the walk's one step
// into the tables, without reading the entry it goes on from.
inline odb_record_entry* odb_find_next_object(odb_database* database, uint32_t from,
                                              uint32_t object_type) {
  if (from == 0) return nullptr;
  return odb_lookup_find_object(database->lookup, database->records, object_type, from - 1);
}

// Makes the view of (type, id), whose id is not 0: its live records, newest
// first. False when the object has more records than a view holds (the view
// is then none, and the caller searches with odb_find_record).
inline bool odb_make_object_view(odb_database* database, uint32_t object_type,
                                 uint32_t object_id, odb_object_view& view) {
  return odb_lookup_make_view(database->lookup, database->records, database->stream.cache(),
                              object_type, object_id, view);
}
// Whether nothing became live or stopped being live since the view was made.
inline bool odb_object_view_current(const odb_database* database, const odb_object_view& view) {
  return odb_lookup_view_current(database->lookup, view);
}

// The greatest id of a live object of the type other than 0xFFFFFFFF, or -1.
inline int64_t odb_greatest_object_id(odb_database* database, uint32_t object_type) {
  return odb_lookup_greatest_object_id(database->lookup, database->records, object_type);
}

// Makes room for one more live record with this key, so that writing it
// with odb_room::made cannot run out of memory. Raises ODB_E_NO_MEMORY.
// Inline: every new object passes it.
inline void odb_reserve_record(odb_database* database, uint32_t object_type, uint32_t object_id,
                               uint32_t attribute_id) {
  odb_index_reserve(database->records);
  odb_lookup_reserve_live(database->lookup, object_type, object_id, attribute_id);
}

// Writes a live record with the given key and data (null data: size 0), into
// the free slot of exactly that data size nearest the end of the file, or
// else appended at the end with a new entry at the head of the index. Returns
// its entry. Raises ODB_E_WRITE (also for a read-only handle, before anything
// changes, and for an append that would pass 2^31 - 1 bytes, before anything
// is written) and ODB_E_NO_MEMORY (before anything is written). With
// odb_room::made, the caller has made the room with odb_reserve_record just
// before.
odb_record_entry* odb_write_record(odb_database* database, uint32_t object_type,
                                   uint32_t object_id, uint32_t attribute_id, const void* data,
                                   uint32_t size, odb_room room = odb_room::make);

// Gives a live record new data of another size: deletes it and writes a
// record of the same key with the data (as odb_write_record). Everything
// that can fail before the file changes is checked, and all the room made,
// before the deletion: read-only handle or lost flush (ODB_E_WRITE), a
// header that cannot be rewritten (ODB_E_BAD_RECORD), no memory
// (ODB_E_NO_MEMORY). Returns the new record's entry.
odb_record_entry* odb_replace_record(odb_database* database, odb_record_entry& entry,
                                     const void* data, uint32_t size);

// Writes the 22 header bytes of `entry` at the stream's current position.
void odb_write_record_header(odb_database* database, const odb_record_entry& entry);

// Deletes the record of `entry` (null: nothing): its header is rewritten with
// the deleted flag and a zero key, and its data is overwritten with zeros. The
// entry stays in the index as a free slot. With odb_room::made the caller
// ran odb_prepare_delete for it before. Raises ODB_E_WRITE (read-only handle:
// before anything changes) and ODB_E_BAD_RECORD (header_size below 22:
// nothing changes).
void odb_delete_record(odb_database* database, odb_record_entry* entry,
                       odb_room room = odb_room::make,
                       odb_delete_order order = odb_delete_order::in_order);

// Deletes every live record of (type, id), none when there is none. Room
// for every deletion is made first, so that running out of memory changes
// nothing. The object's own record goes after its attributes, and reaches
// the file after them: a removal cut short leaves the object with some of
// its attributes, never attributes without their object. Raises as
// odb_delete_record does; a refused record ends the removal there, after
// the deletions before it in list order.
void odb_delete_object(odb_database* database, uint32_t object_type, uint32_t object_id);

// Overwrites the data of a live record with size bytes (its data_size), in
// place; the header and the entry stay. Raises ODB_E_WRITE (read-only handle:
// before anything changes) and ODB_E_BAD_RECORD (header_size below 22).
void odb_overwrite_record_data(odb_database* database, odb_record_entry& entry,
                               const void* data, uint32_t size);

// After a failed flush: cuts the file back to its last whole record and marks
// the entries of the records that did not survive as lost.
void odb_cut_torn_tail(odb_database* database);
// After a failed flush and the cut: reads back every record header that the
// lost pending ranges touched and sets its entry to what the file holds (a
// header that cannot be read leaves its entry lost). Needs the cut first.
void odb_read_back_lost_headers(odb_database* database);

// Hands the pending bytes to the file, as a close does; when that fails, cuts
// the torn tail. False when the flush failed (now or earlier).
bool odb_flush_pending(odb_database* database);
// For the flush at exit, when the system may have ended the thread that was
// using the handle: as odb_flush_pending, but when a record operation was cut
// off midway, its bytes are not written, and its bytes that reached the file
// already are cut back, so that the file ends with a whole record.
void odb_flush_whole_operations(odb_database* database);

// Makes room, before anything is deleted, for what deleting this record will
// record in the index, so that a call deleting several records either runs
// out of memory before the first or not at all. odb_delete_record does it for
// its own record unless told that it was done (odb_room::made).
void odb_prepare_delete(odb_database* database, const odb_record_entry& entry);

// Writes count zero bytes at the stream's current position.
void odb_write_zeros(odb_database* database, uint32_t count);

// Whether the record's header can be rewritten in place without changing
// another record: false when its header_size is below 22 (the header overlaps
// its own data), or when it begins inside the 22 header bytes of an earlier
// record (whose header_size is then below 22).
bool odb_is_rewritable(const odb_database* database, const odb_record_entry& entry);
// Whether a deleted record can take a new record of its data size: its header
// is 22 bytes and rewritable, and it was not lost.
bool odb_is_reusable_slot(const odb_database* database, const odb_record_entry& entry);
// Raises ODB_E_BAD_RECORD when the record is not rewritable, so that
// rewriting it would corrupt the walk of the file.
void odb_require_rewritable(const odb_database* database, const odb_record_entry& entry);

}  // namespace odb

#endif  // XFERDB_STORE_RECORD_STORE_H_
