// SPDX-License-Identifier: MIT
#include "xferdb/objects/object_id.h"

#include "xferdb/core/call_frame.h"
#include "xferdb/store/record_store.h"
#include "xferdb/xferdb.h"

namespace odb {

uint32_t odb_next_object_id(odb_database* database, uint32_t object_type) {
  const bool from_fresh = object_type == 1 && database->fresh != 0;
  uint32_t id = 0xFFFFFFFFu;
  if (!from_fresh) {
    // One more than the greatest id other than 0xFFFFFFFF, which the index
    // keeps for each type; 1 when there is none.
    const int64_t greatest = odb_greatest_object_id(database, object_type);
    id = greatest < 0 ? 1 : static_cast<uint32_t>(greatest + 1);
    if (id == 0) id = 1;
  }
  // Room for the object record is made before `fresh` changes, so that
  // running out of memory leaves the handle as it was.
  odb_reserve_record(database, object_type, id, ODB_ATTR_OBJECT);
  if (from_fresh) database->fresh = 0;
  // One live object record per pair. One more than the greatest live id is
  // never taken, so only 0xFFFFFFFF (the fresh id, or the one after
  // 0xFFFFFFFE) needs the lookup.
  if (id == 0xFFFFFFFFu &&
      odb_find_first(database, odb_record_key{object_type, id, ODB_ATTR_OBJECT}) != nullptr) {
    odb_raise(ODB_E_OBJECT_EXISTS);
  }
  return id;
}

}  // namespace odb
