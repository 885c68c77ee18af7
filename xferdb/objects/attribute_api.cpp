// SPDX-License-Identifier: MIT
// The exported attribute functions: ODB_obj_get_attribute and
// ODB_obj_set_attribute. Values move between the caller's memory and the
// stream, which serves reads from the bytes of the file it holds.
#include <algorithm>

#include "xferdb/core/call_frame.h"
#include "xferdb/objects/object_context.h"
#include "xferdb/store/database_io.h"
#include "xferdb/store/record_store.h"
#include "xferdb/xferdb.h"

using namespace odb;

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_get_attribute(odb_object_ctx* context,
                                                          uint32_t attribute_id,
                                                          uint32_t reserved, void* buffer,
                                                          uint32_t* size) {
  return odb_guarded([&]() -> uint32_t {
    odb_check_open_object(context);
    if (reserved != 0 || size == nullptr) odb_raise(ODB_E_BAD_PARAMETER);
    odb_database* database = context->database;
    const odb_record_entry* entry = nullptr;
    if (const odb_object_view* view = odb_current_view(context)) {
      // The first match in list order, as a search from the head finds it.
      entry = odb_view_find(*view, attribute_id);
    } else {
      entry = odb_find_first(
          database, odb_record_key{context->object_type, context->object_id, attribute_id});
    }
    if (entry == nullptr) return ODB_E_ATTRIBUTE_NOT_FOUND;
    if (buffer != nullptr) {
      const uint32_t count = std::min(*size, entry->data_size);
      odb_read_at(database, odb_data_offset(*entry), buffer, count);
    }
    *size = entry->data_size;
    return ODB_OK;
  });
}

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_set_attribute(odb_object_ctx* context,
                                                          uint32_t attribute_id,
                                                          uint32_t reserved, const void* data,
                                                          uint32_t size) {
  return odb_guarded([&] {
    odb_check_open_object(context);
    if (reserved != 0) odb_raise(ODB_E_BAD_PARAMETER);
    // 0 is the lookup wildcard and ODB_ATTR_OBJECT the object's own record, and
    // a context of object id 0 stands for a whole type: writing through any of
    // them would change some other record than the one named.
    if (attribute_id == 0 || attribute_id == ODB_ATTR_OBJECT || context->object_id == 0) {
      odb_raise(ODB_E_BAD_PARAMETER);
    }
    odb_database* database = context->database;
    // The context's view answers as a search from the head would, without one.
    const odb_object_view* view = odb_current_view(context);
    // A removed object takes no writes: they would reach no walk, and a later
    // object of the same key would inherit them. A handle that takes no writes
    // at all (read-only, or after lost writes) says so first.
    if (!odb_object_is_live(context, view)) {
      odb_require_writable(database);
      odb_raise(ODB_E_OBJECT_NOT_FOUND);
    }
    odb_record_entry* entry =
        view != nullptr
            ? odb_view_find(*view, attribute_id)
            : odb_find_first(database, odb_record_key{context->object_type, context->object_id,
                                                      attribute_id});

    if (data == nullptr) {
      odb_delete_record(database, entry);  // nothing to do without an entry
      return;
    }
    if (entry == nullptr) {
      const uint64_t changes_before = database->lookup.changes;
      odb_record_entry* added = odb_write_record(database, context->object_type,
                                                 context->object_id, attribute_id, data, size);
      if (view != nullptr) odb_view_note_added(context, changes_before, added);
      return;
    }
    if (entry->data_size == size) {
      odb_overwrite_record_data(database, *entry, data, size);
      return;
    }
    // A new size makes a new record.
    odb_replace_record(database, *entry, data, size);
  });
}
