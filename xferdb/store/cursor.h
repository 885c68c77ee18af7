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

void* odb_encode_cursor(const odb_database* database, const odb_record_entry* entry);
// The entry a non-null cursor names; false when it names none of this
// handle's entries.
bool odb_decode_cursor(const odb_database* database, const void* cursor,
                       odb_record_entry** entry);

}  // namespace odb

#endif  // XFERDB_STORE_CURSOR_H_
