// SPDX-License-Identifier: MIT
#include "xferdb/store/database_file.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "xferdb/core/call_frame.h"
#include "xferdb/core/fault_injection.h"
#include "xferdb/core/memory.h"
#include "xferdb/file/file_format.h"
#include "xferdb/platform/platform.h"
#include "xferdb/store/database.h"
#include "xferdb/store/database_io.h"

namespace odb {
namespace {

// The scan reads the file in blocks of this size rather than a seek and a
// read per record.
constexpr uint32_t kScanBlockSize = 64 * 1024;

// Sequential reader over [0, length) of the file, for the load scan. The
// headers are decoded where they lie in the stream's file cache; where the
// cache cannot hold them (past its budget, or across the end of a chunk) they
// are read in blocks.
class scan_reader {
 public:
  scan_reader(odb_database* database, int64_t length) : database_(database), length_(length) {}
  ~scan_reader() { odb_release(block_); }
  scan_reader(const scan_reader&) = delete;
  scan_reader& operator=(const scan_reader&) = delete;

  // The bytes from position on that the reader holds already, up to the end
  // of the file; 0 when position lies outside them.
  int64_t held_from(int64_t position, const uint8_t*& bytes) const {
    if (position < view_start_ || position >= view_start_ + view_length_) return 0;
    bytes = view_ + (position - view_start_);
    return view_start_ + view_length_ - position;
  }

  // The 22 bytes of the record header at position; ODB_E_READ when fewer
  // remain in the file.
  const uint8_t* record_header_at(int64_t position) {
    if (position < view_start_ || position + ODB_RECORD_HEADER_SIZE > view_start_ + view_length_) {
      if (length_ - position < ODB_RECORD_HEADER_SIZE) odb_raise(ODB_E_READ);
      const uint8_t* held = nullptr;
      const int64_t count = database_->stream.peek_held(position, held);
      if (count < 0) odb_raise(ODB_E_READ);
      if (count >= ODB_RECORD_HEADER_SIZE) {
        view_ = held;
        view_start_ = position;
        view_length_ = std::min(count, length_ - position);
      } else {
        read_block(position);
      }
    }
    return view_ + (position - view_start_);
  }

 private:
  void read_block(int64_t position) {
    if (block_ == nullptr) block_ = static_cast<uint8_t*>(odb_alloc_zeroed(kScanBlockSize));
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(kScanBlockSize, length_ - position));
    odb_seek_to_read(database_, position);
    odb_read_exact(database_, block_, count);
    view_ = block_;
    view_start_ = position;
    view_length_ = count;
  }

  odb_database* database_;
  int64_t length_;
  uint8_t* block_ = nullptr;
  const uint8_t* view_ = nullptr;
  int64_t view_start_ = 0;
  int64_t view_length_ = 0;
};

// The open estimates how many objects the file holds from the records of
// its first bytes, at most this many of them, and gives the lookup tables
// room for that many at once; no more than kPresizeObjectsMax, whatever the
// estimate: a file whose first records mislead is still read right, the
// tables then grow as they go. The most leaves room for the 40 million
// objects that a file of 2^31 bytes can hold at 44 bytes an object (the
// tables sized from it are mapped, and only their pages in use take memory),
// and less of a 32-bit address space.
constexpr int64_t kPresizeSample = 256 * 1024;
constexpr int64_t kPresizeObjectsMax = sizeof(void*) == 4 ? int64_t{1} << 25 : int64_t{1} << 26;

// The records from `first` on within what the reader holds, up to the first
// one that is not whole or not sound (the scan itself judges those), are
// counted; the live object records among them, scaled by the file's length
// over the bytes counted, are the estimate, in all and for each of the first
// ODB_PRESIZE_TYPES types met. All records so scaled are the index's: the
// room the scan will fill is backed at once.
void presize_from_sample(odb_database* database, const scan_reader& reader, int64_t first,
                         int64_t length) {
  const uint8_t* bytes = nullptr;
  const int64_t held = std::min(reader.held_from(first, bytes), kPresizeSample);
  int64_t at = 0;
  int64_t objects = 0;
  int64_t records = 0;
  // The objects counted of the first types met.
  odb_type_estimate types[ODB_PRESIZE_TYPES];
  uint32_t type_count = 0;
  while (at + ODB_RECORD_HEADER_SIZE <= held) {
    const uint8_t* header = bytes + at;
    if (odb_get_u16(header + ODB_RECORD_TAG_AT) != ODB_BLOCK_TAG) break;
    const int64_t end = at + odb_get_u16(header + ODB_RECORD_HEADER_SIZE_AT) +
                        int64_t{odb_get_u32(header + ODB_RECORD_DATA_SIZE_AT)};
    if (end <= at || first + end > length) break;
    if ((odb_get_u16(header + ODB_RECORD_FLAGS_AT) & ODB_RECORD_DELETED) == 0 &&
        odb_get_u32(header + ODB_RECORD_ATTRIBUTE_ID_AT) == ODB_ATTR_OBJECT) {
      const uint32_t type = odb_get_u32(header + ODB_RECORD_OBJECT_TYPE_AT);
      uint32_t t = 0;
      while (t < type_count && types[t].object_type != type) ++t;
      if (t < type_count) {
        ++types[t].objects;
      } else if (type_count < ODB_PRESIZE_TYPES) {
        types[type_count++] = odb_type_estimate{type, 1};
      }
      ++objects;
    }
    ++records;
    at = end;
  }
  if (records == 0) return;
  // No record is shorter than its header: never more than that many.
  const int64_t most = (length - first) / ODB_RECORD_HEADER_SIZE;
  odb_index_expect(database->records,
                   static_cast<uint32_t>(std::min({records * (length - first) / at, most,
                                                   int64_t{INT32_MAX}})));
  if (objects == 0) return;
  auto scaled = [&](int64_t counted) {
    return static_cast<uint32_t>(std::min({counted * (length - first) / at, kPresizeObjectsMax, most}));
  };
  for (uint32_t t = 0; t < type_count; ++t) types[t].objects = scaled(types[t].objects);
  odb_lookup_presize(database->lookup, scaled(objects), types, type_count);
}

// On a little-endian machine an entry's first 20 bytes are the record
// header's bytes after its tag, as they lie in the file: the load copies them
// instead of decoding each field.
constexpr bool kEntryHoldsHeaderBytes =
    std::endian::native == std::endian::little && offsetof(odb_record_entry, header_size) == 0 &&
    offsetof(odb_record_entry, flags) == 2 && offsetof(odb_record_entry, object_type) == 4 &&
    offsetof(odb_record_entry, object_id) == 8 && offsetof(odb_record_entry, attribute_id) == 12 &&
    offsetof(odb_record_entry, data_size) == 16 && ODB_RECORD_HEADER_SIZE_AT == 2 &&
    ODB_RECORD_FLAGS_AT == 4 && ODB_RECORD_OBJECT_TYPE_AT == 6 && ODB_RECORD_OBJECT_ID_AT == 10 &&
    ODB_RECORD_ATTRIBUTE_ID_AT == 14 && ODB_RECORD_DATA_SIZE_AT == 18;
constexpr uint32_t kHeaderBytesAfterTag = ODB_RECORD_HEADER_SIZE - ODB_RECORD_HEADER_SIZE_AT;

// The index's room for the load's next entries: the entries of one chunk,
// which lie one after another, filled in turn without a lookup of each.
struct entry_run {
  odb_record_entry* next = nullptr;
  uint32_t left = 0;
};

// Adds the record at position, whose header has been checked, to the index
// and the tables. A live record's entry is written in place from the header's
// bytes; a deleted one takes the general path.
inline void load_entry(odb_database* database, entry_run& run, const uint8_t* header,
                       uint16_t header_size, uint32_t data_size, int64_t position) {
  const uint16_t flags = odb_get_u16(header + ODB_RECORD_FLAGS_AT);
  if ((flags & ODB_RECORD_DELETED) != 0) {
    odb_add_entry(database, odb_entry_from_header(odb_decode_record_header(header), position));
    run.left = 0;  // the entry took the run's first place, or a new chunk
    return;
  }
  odb_record_index& index = database->records;
  if (run.left == 0) {
    odb_index_reserve(index);
    run.next = odb_index_at(index, index.count);
    run.left = odb_index_room_in_chunk(index);
  }
  odb_record_entry* entry = run.next++;
  --run.left;
  if constexpr (kEntryHoldsHeaderBytes) {
    // The header size, flags, key and data size in one move.
    std::memcpy(entry, header + ODB_RECORD_HEADER_SIZE_AT, kHeaderBytesAfterTag);
  } else {
    entry->header_size = header_size;
    entry->flags = flags;
    entry->object_type = odb_get_u32(header + ODB_RECORD_OBJECT_TYPE_AT);
    entry->object_id = odb_get_u32(header + ODB_RECORD_OBJECT_ID_AT);
    entry->attribute_id = odb_get_u32(header + ODB_RECORD_ATTRIBUTE_ID_AT);
    entry->data_size = data_size;
  }
  entry->record_offset = static_cast<int32_t>(position);
  entry->sequence = index.count++;
  entry->lost = 0;
  odb_lookup_load_live(database->lookup, index, *entry);
}

}  // namespace

void odb_create_file(odb_database* database) {
  if (!database->stream.open(database->path, odb_file_access::create)) {
    odb_raise(ODB_E_CREATE_FAILED);
  }
  uint8_t bytes[ODB_FILE_HEADER_SIZE];
  odb_encode_file_header(odb_new_file_header(), bytes);
  // The header goes to disk at once, so a file that cannot take it fails the
  // creation rather than a later close. Unless the handle is not to sync, it
  // is synced too: records that reach the disk before it would leave a file
  // without a header at a power loss, which nothing could open or mend.
  if (!database->stream.write(bytes, sizeof bytes) || !database->stream.flush() ||
      (!database->no_sync && !database->stream.sync())) {
    database->stream.close();
    odb_raise(ODB_E_CREATE_FAILED);
  }
  database->header_size = ODB_FILE_HEADER_SIZE;
  database->version = ODB_FILE_VERSION;
  database->fresh = 1;
  database->created = true;
}

bool odb_sync_file(odb_database* database) {
  bool synced = database->stream.sync();
  if (database->created) {
    synced = !odb_fault_fires(odb_fault_kind::sync) && odb_platform_sync_folder(database->path) &&
             synced;
  }
  return synced;
}

void odb_open_file(odb_database* database, uint32_t flags) {
  const bool read_only = (flags & ODB_INIT_READ_ONLY) != 0;
  if (!database->stream.open(database->path,
                             read_only ? odb_file_access::read_only : odb_file_access::update)) {
    odb_raise(ODB_E_OPEN_FAILED);
  }
  database->read_only = read_only;
  try {
    uint8_t bytes[ODB_FILE_HEADER_SIZE];
    odb_read_exact(database, bytes, sizeof bytes);
    const odb_file_header header = odb_decode_file_header(bytes);
    if (!odb_file_header_is_valid(header)) odb_raise(ODB_E_BAD_FORMAT);
    database->header_size = header.header_size;
    database->version = header.version;
    odb_scan_records(database);
  } catch (...) {
    database->stream.close();
    throw;
  }
}

void odb_scan_records(odb_database* database) {
  int64_t length = 0;
  if (!database->stream.seek_end(length)) odb_raise(ODB_E_READ);
  // Positions are signed 32-bit; a longer file is outside the format.
  if (length > ODB_MAX_FILE_SIZE) odb_raise(ODB_E_BAD_FORMAT);
  if (database->header_size > length) odb_raise(ODB_E_BAD_FORMAT);

  scan_reader reader(database, length);
  int64_t position = database->header_size;
  if (position < length) {
    // The first header is read here rather than by the loop, the same read.
    reader.record_header_at(position);
    presize_from_sample(database, reader, position, length);
  }
  entry_run run;
  while (position < length) {
    // Every header that lies whole in what the reader holds from here is
    // read where it lies; the reader is asked again for the first that does
    // not.
    const uint8_t* bytes = reader.record_header_at(position);
    const int64_t last_header = reader.held_from(position, bytes) - ODB_RECORD_HEADER_SIZE;
    int64_t at = 0;
    do {
      const uint8_t* header = bytes + at;
      if (odb_get_u16(header + ODB_RECORD_TAG_AT) != ODB_BLOCK_TAG) odb_raise(ODB_E_BAD_RECORD);
      const uint16_t header_size = odb_get_u16(header + ODB_RECORD_HEADER_SIZE_AT);
      const uint32_t data_size = odb_get_u32(header + ODB_RECORD_DATA_SIZE_AT);
      const int64_t size = int64_t{header_size} + data_size;
      // A record must move the walk forward, end below 2^31, and lie within
      // the file: an append after a record that runs past the end would
      // overwrite it. The file ends below 2^31 (checked above).
      if (size == 0 || size > length - position) odb_raise(ODB_E_BAD_RECORD);

      load_entry(database, run, header, header_size, data_size, position);
      position += size;
      at += size;
    } while (at <= last_header);
  }
  odb_index_expect(database->records, 0);  // appends from here on are backed as they come
}

}  // namespace odb
