// SPDX-License-Identifier: MIT
// Choosing the id of a new object.
#ifndef XFERDB_OBJECTS_OBJECT_ID_H_
#define XFERDB_OBJECTS_OBJECT_ID_H_

#include <cstdint>

#include "xferdb/store/database.h"

namespace odb {

// The id ODB_obj_new gives a new object of this type:
//  - for type 1 on a handle that created its file, the first time: 0xFFFFFFFF
//    (the handle's `fresh` flag is cleared then);
//  - otherwise one more than the greatest id of the type's live objects,
//    compared unsigned and leaving 0xFFFFFFFF out, or 1 when there is none.
// Gaps are never filled and there is no stored counter. Makes room in the
// index for the object's record before anything changes (ODB_E_NO_MEMORY).
// Raises ODB_E_OBJECT_EXISTS when the id is already taken by a live object of
// the type (possible only for 0xFFFFFFFF); `fresh` stays cleared then.
uint32_t odb_next_object_id(odb_database* database, uint32_t object_type);

}  // namespace odb

#endif  // XFERDB_OBJECTS_OBJECT_ID_H_
