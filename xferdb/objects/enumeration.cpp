// The walks over the objects of a type and the attributes of an object:
// ODB_obj_enum and ODB_obj_attribute_enum. Neither allocates nor touches the
// file; everything they report comes from the index.
#include "xferdb/objects/enumeration.h"

#include <atomic>

#include "xferdb/objects/object_context.h"
#include "xferdb/store/call_frame.h"
#include "xferdb/store/record_store.h"
#include "xferdb/xferdb.h"

namespace odb {
namespace {

// Sequence numbers stay below 2^31 (a record is at least one byte of a file of
// at most 2^31 - 1 bytes), so with the top bit of the mask set an encoded
// cursor is never null.
constexpr uintptr_t kTopBit = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

uintptr_t odb_new_cursor_mask(const odb_database* database) {
  // Handles opened one after another draw different masks even when they
  // reuse the same memory.
  static std::atomic<uint32_t> handles_opened{0};
  const uint64_t serial = handles_opened.fetch_add(1, std::memory_order_relaxed);
  const uint64_t value = mix(serial ^ (reinterpret_cast<uintptr_t>(database) * 0x2545F4914F6CDD1Dull));
  return static_cast<uintptr_t>(value) | kTopBit;
}

void* odb_encode_cursor(const odb_database* database, const odb_record_entry* entry) {
  if (entry == nullptr) return nullptr;
  return reinterpret_cast<void*>((uintptr_t{entry->sequence} + 1) ^ database->cursor_mask);
}

bool odb_decode_cursor(const odb_database* database, const void* cursor,
                       odb_record_entry** entry) {
  const uintptr_t position = reinterpret_cast<uintptr_t>(cursor) ^ database->cursor_mask;
  if (position == 0 || position > database->records.count) return false;
  *entry = odb_index_at(database->records, static_cast<uint32_t>(position - 1));
  return true;
}

}  // namespace odb

using namespace odb;

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_enum(odb_database* database, void** cursor,
                                                 uint32_t object_type, uint32_t* object_id) {
  return odb_guarded([&]() -> uint32_t {
    odb_check_open_database(database);
    if (cursor == nullptr) odb_raise(ODB_E_BAD_PARAMETER);
    if (object_id == nullptr) {
      *cursor = nullptr;
      return ODB_OK;
    }
    odb_record_entry* start = odb_index_head(database->records);
    if (*cursor != nullptr) {
      odb_record_entry* previous = nullptr;
      if (!odb_decode_cursor(database, *cursor, &previous)) odb_raise(ODB_E_BAD_PARAMETER);
      start = odb_index_next(database->records, *previous);
    }
    odb_record_entry* found =
        odb_find_record(database, start, odb_record_key{object_type, 0, ODB_ATTR_OBJECT});
    *cursor = odb_encode_cursor(database, found);
    if (found == nullptr) return ODB_E_NO_MORE;
    *object_id = found->object_id;
    return ODB_OK;
  });
}

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_attribute_enum(odb_object_ctx* context,
                                                           uint32_t* attribute_id,
                                                           uint32_t* data_size) {
  return odb_guarded([&]() -> uint32_t {
    odb_check_open_object(context);
    if (attribute_id == nullptr || data_size == nullptr) odb_raise(ODB_E_BAD_PARAMETER);
    odb_database* database = context->database;
    const odb_record_key key{context->object_type, context->object_id, 0};
    odb_record_entry* start = context->cursor == 0
                                  ? odb_index_head(database->records)
                                  : odb_index_next(database->records,
                                                   *odb_index_at(database->records, context->cursor - 1));
    for (;;) {
      odb_record_entry* found = odb_find_record(database, start, key);
      context->cursor = found == nullptr ? 0 : found->sequence + 1;
      if (found == nullptr) return ODB_E_NO_MORE;
      if (found->attribute_id != ODB_ATTR_OBJECT) {
        *attribute_id = found->attribute_id;
        *data_size = found->data_size;
        return ODB_OK;
      }
      start = odb_index_next(database->records, *found);  // the object's own record is skipped
    }
  });
}
