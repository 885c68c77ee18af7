// SPDX-License-Identifier: MIT
// The database handle: the resolved path of the file, its open stream, the
// values taken from the file header, and the index of its records.
//
// A handle is one zero-filled block that begins with ODB_BLOCK_TAG while it is
// valid. It is Open from a successful ODB_init until ODB_destroy or
// ODB_close; a Destroyed handle has no stream and is good only for ODB_close
// (and for closing its contexts); ODB_close wipes and releases it.
#ifndef XFERDB_STORE_DATABASE_H_
#define XFERDB_STORE_DATABASE_H_

#include <cstdint>

#include "xferdb/core/call_frame.h"
#include "xferdb/file/file_format.h"
#include "xferdb/file/stream.h"
#include "xferdb/index/lookup_tables.h"
#include "xferdb/index/record_index.h"
#include "xferdb/platform/platform.h"
#include "xferdb/store/open_handles.h"
#include "xferdb/xferdb.h"

struct odb_database {
  uint16_t tag;
  char16_t path[odb::ODB_PATH_UNITS];  // zero-terminated
  odb::odb_stream stream;              // closed before the file is opened and after destroy
  uint16_t header_size;                // where the first record begins
  uint16_t version;
  uint32_t fresh;                      // 1 when this handle created the file
  bool read_only;                      // opened with ODB_INIT_READ_ONLY
  bool created;                        // this handle created the file (fresh is cleared later)
  bool no_sync;                        // opened with ODB_INIT_NO_SYNC: the close does not sync
  uintptr_t cursor_mask;               // makes this handle's enumeration cursors its own
  odb::odb_record_index records;
  odb::odb_lookup_tables lookup;       // answers the index's questions fast
  odb::odb_open_link open_link;        // in the list of open handles from ODB_init to close or destroy
  // Set while a record operation writes (record_store.cpp), with what was
  // pending when it began: the flush at exit, when a thread was ended in the
  // middle of one, writes only what the operations before it left.
  bool writing;
  odb::odb_stream::mark writing_from;
  // The block of the context closed last, wiped, kept for the next context
  // of this handle (objects/object_context.h); released by ODB_close.
  void* spare_context;
};

namespace odb {

// Returns the handle, or raises ODB_E_BAD_HANDLE for a null pointer or a
// block without the tag. A Destroyed handle passes; only ODB_close uses this.
// Inline, as every call starts with these tests.
inline odb_database* odb_check_database(odb_database* database) {
  if (database == nullptr || database->tag != ODB_BLOCK_TAG) odb_raise(ODB_E_BAD_HANDLE);
  return database;
}
// As odb_check_database, and also refuses a Destroyed handle (no stream) with
// ODB_E_BAD_HANDLE. Every call that may touch the file uses this one.
inline odb_database* odb_check_open_database(odb_database* database) {
  odb_check_database(database);
  if (!database->stream.is_open()) odb_raise(ODB_E_BAD_HANDLE);
  return database;
}

// Adds a copy of a filled-in entry (header fields and offsets), as read by the
// load scan, at the head of the index, enters it in the lookup tables, and
// returns it. Raises ODB_E_NO_MEMORY.
odb_record_entry* odb_add_entry(odb_database* database, const odb_record_entry& entry);
// Releases every entry of the index and the lookup tables.
void odb_free_entries(odb_database* database);

}  // namespace odb

#endif  // XFERDB_STORE_DATABASE_H_
