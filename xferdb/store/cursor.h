// SPDX-License-Identifier: MIT
// The cursor of the object walk (ODB_obj_enum), held by the caller; the
// attribute walk keeps its position in the context instead. The handle draws
// what makes its cursors its own when it is opened.
//
// A caller-held cursor is an opaque pointer-sized value naming an index entry
// of one handle, or null for no walk. It encodes the entry's sequence number
// mixed with a value drawn for the handle when it was opened, so a value that
// did not come from a walk over this handle (never reset, from another handle,
// kept past a close) decodes to no entry of it and is refused, without ever
// being dereferenced.
#ifndef XFERDB_STORE_CURSOR_H_
#define XFERDB_STORE_CURSOR_H_

#include <cstdint>

#include "xferdb/store/database.h"

namespace odb {

// Draws the mask that makes this handle's cursors its own.
uintptr_t odb_new_cursor_mask(const odb_database* database);

// Inline, as every step of a walk takes both.
inline void* odb_encode_cursor(const odb_database* database, const odb_record_entry* entry) {
  if (entry == nullptr) return nullptr;
  return reinterpret_cast<void*>((uintptr_t{entry->sequence} + 1) ^ database->cursor_mask);
}
// The sequence of the entry a non-null cursor names; false when it names none
// of this handle's entries. The walk goes on from the sequence alone, so the
// entry itself is not read.
inline bool odb_decode_cursor(const odb_database* database, const void* cursor,
                              uint32_t* sequence) {
  const uintptr_t position = reinterpret_cast<uintptr_t>(cursor) ^ database->cursor_mask;
  if (position == 0 || position > database->records.count) return false;
  *sequence = static_cast<uint32_t>(position - 1);
  return true;
}

}  // namespace odb

#endif  // XFERDB_STORE_CURSOR_H_
