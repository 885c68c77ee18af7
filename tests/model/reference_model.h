// SPDX-License-Identifier: MIT
// An executable reference model of the store, written from the store's rules
// alone: a plain list of index entries and a byte vector for the file. It is
// the oracle of the differential tests: the library and the model run the same
// calls and must agree on every result code, every output and the file bytes.
//
// The model is deliberately naive. Every lookup walks the list from its head;
// the list is kept as a vector in file order (entry 0 is the record nearest
// the start of the file) and walked from its back, so the "head" is the last
// element, "next" of entry i is entry i - 1, and new entries are only ever
// pushed at the back. Entries are never removed.
#ifndef XFERDB_TESTS_MODEL_REFERENCE_MODEL_H_
#define XFERDB_TESTS_MODEL_REFERENCE_MODEL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "xferdb/xferdb.h"

namespace odb_model {

inline constexpr uint16_t kBlockTag = 0x5BFB;
inline constexpr uint16_t kFileHeaderSize = 148;
inline constexpr uint16_t kFileVersion = 0x0100;
inline constexpr uint16_t kRecordHeaderSize = 22;
inline constexpr uint16_t kRecordDeleted = 0x0001;
inline constexpr int64_t kMaxFileLength = 0x7FFFFFFF;
inline constexpr char kFileSignature[17] = "Morvanel Xfer DB";

// One index entry: the record's header as last read or written, and where the
// record and its data lie.
struct entry {
  uint16_t tag = 0;
  uint16_t header_size = 0;
  uint16_t flags = 0;
  uint32_t object_type = 0;
  uint32_t object_id = 0;
  uint32_t attribute_id = 0;
  uint32_t data_size = 0;
  int32_t record_offset = 0;
  int32_t data_offset = 0;

  bool live() const { return (flags & kRecordDeleted) == 0; }
  bool operator==(const entry&) const = default;
};

// A context as the caller holds it: 0 is a null pointer, kJunkContext a block
// that does not begin with the tag, and n > 0 the model's n-th context.
using ctx_ref = int32_t;
inline constexpr ctx_ref kNullContext = 0;
inline constexpr ctx_ref kJunkContext = -1;

// An object-walk cursor as the caller holds it: kNoCursor is none, 0..n-1 the
// position of an entry of this handle (its index in file order), and
// kForeignCursor any value that is not a position of this handle.
using cursor = int64_t;
inline constexpr cursor kNoCursor = -1;
inline constexpr cursor kForeignCursor = -2;

// The 22 bytes of a record header, little-endian.
void encode_record_header(const entry& e, uint8_t out[22]);

// What the model did, for drivers that report their coverage.
struct model_counters {
  uint64_t appends = 0;
  uint64_t slot_reuses = 0;
  uint64_t deletions = 0;
  uint64_t deletions_long_header = 0;  // header_size above 22, kept
  uint64_t overwrites = 0;
  uint64_t refused_short_header = 0;   // ODB_E_BAD_RECORD
  uint64_t refused_read_only = 0;      // ODB_E_WRITE
  uint64_t duplicate_new = 0;          // ODB_obj_new refused with ODB_E_OBJECT_EXISTS
  uint64_t fresh_ids = 0;              // the 0xFFFFFFFF of a new database's first type-1 object

  model_counters& operator+=(const model_counters& o) {
    appends += o.appends;
    slot_reuses += o.slot_reuses;
    deletions += o.deletions;
    deletions_long_header += o.deletions_long_header;
    overwrites += o.overwrites;
    refused_short_header += o.refused_short_header;
    refused_read_only += o.refused_read_only;
    duplicate_new += o.duplicate_new;
    fresh_ids += o.fresh_ids;
    return *this;
  }
};

class model_db {
 public:
  // ODB_INIT_CREATE: a new file of 148 bytes, an empty index, `fresh` set.
  static model_db create();
  // Open an existing file image: the header checks and the load scan. On
  // failure `out` is left as it was.
  static uint32_t open(const std::vector<uint8_t>& image, bool read_only, model_db& out);

  uint32_t close();
  uint32_t destroy();

  uint32_t obj_new(uint32_t object_type, uint32_t* object_id, ctx_ref* context);
  uint32_t obj_import(uint32_t object_type, uint32_t object_id, ctx_ref* context);
  uint32_t obj_create_ctx(uint32_t object_type, uint32_t object_id, ctx_ref* context);
  uint32_t obj_close_ctx(ctx_ref context);
  uint32_t obj_remove(ctx_ref context);
  uint32_t get_attribute(ctx_ref context, uint32_t attribute_id, uint32_t reserved,
                         uint8_t* buffer, uint32_t* size);
  uint32_t set_attribute(ctx_ref context, uint32_t attribute_id, uint32_t reserved,
                         const uint8_t* data, uint32_t size);
  // `position` null stands for a null cursor pointer, `object_id` null resets.
  uint32_t obj_enum(cursor* position, uint32_t object_type, uint32_t* object_id);
  uint32_t attribute_enum(ctx_ref context, uint32_t* attribute_id, uint32_t* data_size);

  // The file's bytes as the library must leave them once its handle is
  // closed. Empty and meaningless after destroy() (see file_exists()).
  const std::vector<uint8_t>& file() const { return file_; }
  bool file_exists() const { return !destroyed_; }
  // The index in file order (the list runs from back() to front()).
  const std::vector<entry>& entries() const { return entries_; }
  bool read_only() const { return read_only_; }
  bool fresh() const { return fresh_; }
  bool destroyed() const { return destroyed_; }

  const model_counters& counters() const { return counters_; }

  // Helpers for drivers, not operations of the store.
  std::vector<std::pair<uint32_t, uint32_t>> live_objects() const;  // list order
  bool context_open(ctx_ref context) const;
  uint32_t context_type(ctx_ref context) const;
  uint32_t context_id(ctx_ref context) const;
  // The size of the first live record of (type, id, attribute) with the
  // lookup's wildcards, or -1.
  int64_t find_size(uint32_t object_type, uint32_t object_id, uint32_t attribute_id) const;
  // Scans the model's own file bytes again and checks that they give exactly
  // the model's index; returns an empty string when they do, else what differs.
  std::string self_check() const;

 private:
  struct context {
    bool open = false;
    uint32_t object_type = 0;
    uint32_t object_id = 0;
    cursor position = kNoCursor;
  };

  int64_t head() const { return static_cast<int64_t>(entries_.size()) - 1; }
  int64_t find(int64_t start, uint32_t object_type, uint32_t object_id,
               uint32_t attribute_id) const;
  uint32_t check_context(ctx_ref c) const;
  ctx_ref new_context(uint32_t object_type, uint32_t object_id);
  uint32_t write_record(uint32_t object_type, uint32_t object_id, uint32_t attribute_id,
                        const uint8_t* data, uint32_t size);
  uint32_t delete_record(int64_t index);
  bool inside_earlier_header(int64_t index) const;
  void put_header(const entry& e);
  void put_bytes(int64_t offset, const uint8_t* data, uint32_t count);
  void put_zeros(int64_t offset, uint32_t count);
  static uint32_t scan(const std::vector<uint8_t>& image, uint16_t header_size,
                       std::vector<entry>& out);

  std::vector<uint8_t> file_;
  std::vector<entry> entries_;
  std::vector<context> contexts_;
  uint16_t header_size_ = kFileHeaderSize;
  uint16_t version_ = kFileVersion;
  bool read_only_ = false;
  bool fresh_ = false;
  bool destroyed_ = false;
  bool released_ = false;
  model_counters counters_;
};

}  // namespace odb_model

#endif  // XFERDB_TESTS_MODEL_REFERENCE_MODEL_H_
