// SPDX-License-Identifier: MIT
// The exported object functions: ODB_obj_new, ODB_obj_import,
// ODB_obj_create_ctx, ODB_obj_change_mode, ODB_obj_close_ctx, ODB_obj_remove.
#include "xferdb/core/call_frame.h"
#include "xferdb/core/memory.h"
#include "xferdb/file/file_format.h"
#include "xferdb/objects/object_context.h"
#include "xferdb/objects/object_id.h"
#include "xferdb/store/database_io.h"
#include "xferdb/store/record_store.h"
#include "xferdb/xferdb.h"

namespace odb {
namespace {

// A new context on (type, id) of database, given back again unless handed
// over.
class pending_context {
 public:
  pending_context(odb_database* database, uint32_t object_type, uint32_t object_id)
      : database_(database), block_(odb_take_context_block(database)) {
    block_->tag = ODB_BLOCK_TAG;
    block_->database = database;
    block_->object_type = object_type;
    block_->object_id = object_id;
  }
  pending_context(const pending_context&) = delete;
  pending_context& operator=(const pending_context&) = delete;
  ~pending_context() {
    if (block_ != nullptr) odb_give_back_context_block(database_, block_);
  }
  odb_object_ctx* operator->() const { return block_; }
  odb_object_ctx* release() {
    odb_object_ctx* b = block_;
    block_ = nullptr;
    return b;
  }

 private:
  odb_database* database_;
  odb_object_ctx* block_;
};

odb_record_key object_key(uint32_t object_type, uint32_t object_id) {
  return odb_record_key{object_type, object_id, ODB_ATTR_OBJECT};
}

}  // namespace
}  // namespace odb

using namespace odb;

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_new(odb_database* database, uint32_t object_type,
                                                uint32_t* object_id, odb_object_ctx** context) {
  return odb_guarded([&] {
    odb_check_open_database(database);
    if (object_id == nullptr || context == nullptr) odb_raise(ODB_E_BAD_PARAMETER);
    pending_context pending(database, object_type, 0);
    odb_require_writable(database);  // before `fresh` or any output changes
    const uint32_t id = odb_next_object_id(database, object_type);
    *object_id = id;  // the caller sees the chosen id even if the write fails
    // odb_next_object_id made the room for the record's entry.
    odb_write_record(database, object_type, id, ODB_ATTR_OBJECT, nullptr, 0, odb_room::made);
    pending->object_id = id;
    pending->object_live_at = database->lookup.changes + 1;
    // The view of the object just made, for the attributes that follow: its
    // group is the one the tables looked up last, so this costs no search.
    odb_make_object_view(database, object_type, id, pending->view);
    *context = pending.release();
  });
}

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_import(odb_database* database, uint32_t object_type,
                                                   uint32_t object_id,
                                                   odb_object_ctx** context) {
  return odb_guarded([&] {
    odb_check_open_database(database);
    if (context == nullptr) odb_raise(ODB_E_BAD_PARAMETER);
    pending_context pending(database, object_type, object_id);
    if (odb_find_first(database, object_key(object_type, object_id)) != nullptr) {
      odb_raise(ODB_E_OBJECT_EXISTS);
    }
    odb_write_record(database, object_type, object_id, ODB_ATTR_OBJECT, nullptr, 0);
    pending->object_live_at = database->lookup.changes + 1;
    *context = pending.release();
  });
}

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_create_ctx(odb_database* database,
                                                       uint32_t object_type, uint32_t object_id,
                                                       uint32_t /*mode*/,
                                                       odb_object_ctx** context) {
  if (context != nullptr) *context = nullptr;
  return odb_guarded([&]() -> uint32_t {
    odb_check_open_database(database);
    if (context == nullptr) odb_raise(ODB_E_BAD_PARAMETER);
    pending_context pending(database, object_type, object_id);
    // The view that the context's reads will use answers whether the object
    // is there.
    bool found = false;
    odb_object_view& view = pending->view;
    if (object_id != 0 && odb_make_object_view(database, object_type, object_id, view)) {
      // Oldest first: an object's own record is usually its first.
      for (uint32_t i = view.count; i > 0 && !found; --i) {
        found = view.records[i - 1]->attribute_id == ODB_ATTR_OBJECT;
      }
    } else {
      found = odb_find_first(database, object_key(object_type, object_id)) != nullptr;
    }
    if (!found) return ODB_E_OBJECT_NOT_FOUND;
    // Its object record is live now, which spares its first write the test.
    if (object_id != 0) pending->object_live_at = database->lookup.changes + 1;
    *context = pending.release();
    return ODB_OK;
  });
}

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_change_mode(odb_object_ctx* /*context*/,
                                                        uint32_t /*mode*/) {
  return ODB_OK;
}

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_close_ctx(odb_object_ctx* context) {
  return odb_guarded([&] {
    odb_check_object(context);
    odb_give_back_context_block(context->database, context);
  });
}

extern "C" ODB_API uint32_t ODB_CALL ODB_obj_remove(odb_object_ctx* context) {
  return odb_guarded([&] {
    odb_check_open_object(context);
    odb_database* database = context->database;
    odb_delete_object(database, context->object_type, context->object_id);
  });
}
