// SPDX-License-Identifier: MIT
// The walks over the objects of a type and the attributes of an object:
// ODB_obj_enum and ODB_obj_attribute_enum. Neither allocates nor touches the
// file; everything they report comes from the index.
#include "xferdb/core/call_frame.h"
#include "xferdb/objects/object_context.h"
#include "xferdb/store/cursor.h"
#include "xferdb/store/record_store.h"
#include "xferdb/xferdb.h"

using namespace odb;

// The walk keeps its state in the caller's cursor alone: each call decodes it, searches on from
// there and stores the new place.
extern "C" ODB_API uint32_t ODB_CALL ODB_obj_enum(odb_database* database, void** cursor,
                                                 uint32_t object_type, uint32_t* object_id) {
  return odb_guarded([&]() -> uint32_t {
    odb_check_open_database(database);
    if (cursor == nullptr) odb_raise(ODB_E_BAD_PARAMETER);
    // A null object_id resets the walk: the cursor is cleared without being decoded, so even one
    // that would not decode is accepted here.
    if (object_id == nullptr) {
      *cursor = nullptr;
      return ODB_OK;
    }
    // A null cursor starts one above the greatest sequence.
    uint32_t from = database->records.count;
    if (*cursor != nullptr && !odb_decode_cursor(database, *cursor, &from)) {
      odb_raise(ODB_E_BAD_PARAMETER);
    }
    odb_record_entry* found = odb_find_next_object(database, from, object_type);
    *cursor = odb_encode_cursor(database, found);
    if (found == nullptr) return ODB_E_NO_MORE;
    *object_id = found->object_id;
    return ODB_OK;
  });
}

// The context's cursor is 1 + the sequence of the record returned last, or 0 before the first.
// Both paths below keep it the same way, so a walk can pass from one to the other midway. After
// ODB_E_NO_MORE it is 0 and the next call starts over.
extern "C" ODB_API uint32_t ODB_CALL ODB_obj_attribute_enum(odb_object_ctx* context,
                                                           uint32_t* attribute_id,
                                                           uint32_t* data_size) {
  return odb_guarded([&]() -> uint32_t {
    odb_check_open_object(context);
    if (attribute_id == nullptr || data_size == nullptr) odb_raise(ODB_E_BAD_PARAMETER);
    if (const odb_object_view* view = odb_current_view(context)) {
      // The next record of the view below the one returned last, the
      // object's own record skipped; the hint saves finding that one again.
      uint32_t i = 0;
      if (context->cursor != 0) {
        i = context->walk_at;
        // The search path below never updates walk_at, so the hint counts only if the record
        // before it is the one returned last. In a view of sequences 9, 7, 4, after 7 the cursor
        // is 8 and walk_at 2, and the walk goes on at 4.
        if (i == 0 || i > view->count || view->records[i - 1]->sequence + 1 != context->cursor) {
          // If 7 has left that view, 9 is passed over, as 10 >= 8, and 4 is next.
          i = 0;
          while (i < view->count && view->records[i]->sequence + 1 >= context->cursor) ++i;
        }
      }
      for (; i < view->count; ++i) {
        const odb_record_entry* found = view->records[i];
        if (found->attribute_id == ODB_ATTR_OBJECT) continue;
        context->cursor = found->sequence + 1;
        context->walk_at = i + 1;
        *attribute_id = found->attribute_id;
        *data_size = found->data_size;
        return ODB_OK;
      }
      context->cursor = 0;
      context->walk_at = 0;
      return ODB_E_NO_MORE;
    }
    odb_database* database = context->database;
    const odb_record_key key{context->object_type, context->object_id, 0};
    // Entries are never freed singly, so the one returned last still marks its place even if
    // deleted since.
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
