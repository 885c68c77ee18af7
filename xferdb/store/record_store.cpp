#include "xferdb/store/record_store.h"

#include <algorithm>

#include "xferdb/store/call_frame.h"
#include "xferdb/store/database_io.h"
#include "xferdb/store/file_format.h"

namespace odb {
namespace {

constexpr uint32_t kZeroBlockSize = 4096;
constexpr uint8_t kZeros[kZeroBlockSize] = {};

bool is_deleted(const odb_record_entry& entry) { return (entry.flags & ODB_RECORD_DELETED) != 0; }

// The free slot of this data size nearest the end of the file, or null. Only
// slots with a 22-byte header are reused, so a record keeps its extent.
odb_record_entry* find_free_slot(odb_database* database, uint32_t size) {
  for (odb_record_entry* e = odb_index_head(database->records); e != nullptr;
       e = odb_index_next(database->records, *e)) {
    if (is_deleted(*e) && e->data_size == size && e->header_size == ODB_RECORD_HEADER_SIZE) {
      return e;
    }
  }
  return nullptr;
}

}  // namespace

bool odb_record_matches(const odb_record_entry& entry, const odb_record_key& key) {
  return !is_deleted(entry) && entry.object_type == key.object_type &&
         (key.object_id == 0 || entry.object_id == key.object_id) &&
         (key.attribute_id == 0 || entry.attribute_id == key.attribute_id);
}

odb_record_entry* odb_find_record(odb_database* database, odb_record_entry* start,
                                  const odb_record_key& key) {
  for (odb_record_entry* e = start; e != nullptr; e = odb_index_next(database->records, *e)) {
    if (odb_record_matches(*e, key)) return e;
  }
  return nullptr;
}

odb_record_entry* odb_find_first(odb_database* database, const odb_record_key& key) {
  return odb_find_record(database, odb_index_head(database->records), key);
}

odb_record_entry* odb_find_next(odb_database* database, const odb_record_entry& previous,
                                const odb_record_key& key) {
  return odb_find_record(database, odb_index_next(database->records, previous), key);
}

void odb_require_rewritable(const odb_record_entry& entry) {
  if (entry.header_size < ODB_RECORD_HEADER_SIZE) odb_raise(ODB_E_BAD_RECORD);
}

void odb_write_record_header(odb_database* database, const odb_record_entry& entry) {
  odb_record_header header{};
  header.tag = entry.tag;
  header.header_size = entry.header_size;
  header.flags = entry.flags;
  header.object_type = entry.object_type;
  header.object_id = entry.object_id;
  header.attribute_id = entry.attribute_id;
  header.data_size = entry.data_size;
  uint8_t bytes[ODB_RECORD_HEADER_SIZE];
  odb_encode_record_header(header, bytes);
  odb_write_exact(database, bytes, sizeof bytes);
}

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

  if (odb_record_entry* slot = find_free_slot(database, size)) {
    record.record_offset = slot->record_offset;
    record.data_offset = slot->data_offset;
    record.sequence = slot->sequence;
    odb_seek_to_write(database, slot->record_offset);
    odb_write_record_header(database, record);
    *slot = record;  // the header on disk is the new one from here on
    odb_write_exact(database, data, size);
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
  odb_write_record_header(database, record);
  odb_write_exact(database, data, size);
  return odb_index_add(database->records, record);
}

void odb_delete_record(odb_database* database, odb_record_entry* entry) {
  if (entry == nullptr) return;
  odb_require_writable(database);
  odb_require_rewritable(*entry);

  odb_record_entry deleted = *entry;
  deleted.tag = ODB_BLOCK_TAG;
  deleted.flags = static_cast<uint16_t>(entry->flags | ODB_RECORD_DELETED);
  deleted.object_type = 0;
  deleted.object_id = 0;
  deleted.attribute_id = 0;
  // header_size stays the record's own, so its extent does not change.
  odb_seek_to_write(database, entry->record_offset);
  odb_write_record_header(database, deleted);
  *entry = deleted;
  odb_seek_to_write(database, entry->data_offset);
  odb_write_zeros(database, entry->data_size);
}

void odb_write_zeros(odb_database* database, uint32_t count) {
  while (count > 0) {
    const uint32_t chunk = std::min(count, kZeroBlockSize);
    odb_write_exact(database, kZeros, chunk);
    count -= chunk;
  }
}

}  // namespace odb
