// SPDX-License-Identifier: MIT
// Creating a database file, opening one, and the load scan that builds the
// index from it.
//
// An open accepts a file only when its header is valid and every record can
// be walked: each record header begins with the tag, moves the walk forward,
// and ends within the file and below 2^31 bytes. Nothing is ever written to a
// file while it is opened, and one bad record makes the whole file
// unopenable; nothing is repaired or skipped.
#ifndef XFERDB_STORE_DATABASE_FILE_H_
#define XFERDB_STORE_DATABASE_FILE_H_

#include <cstdint>

#include "xferdb/store/database.h"

namespace odb {

// Creates (or empties) the file at the handle's path and writes a new file
// header, synced unless the handle has no_sync. Raises ODB_E_CREATE_FAILED;
// the handle then has no stream.
void odb_create_file(odb_database* database);

// Opens the file at the handle's path ("rb" with ODB_INIT_READ_ONLY, else
// "r+b"), tests its header and runs the load scan. Raises ODB_E_OPEN_FAILED,
// ODB_E_READ, ODB_E_BAD_FORMAT, ODB_E_BAD_RECORD or ODB_E_NO_MEMORY; the handle
// then has no stream, and may hold the entries the scan had added.
void odb_open_file(odb_database* database, uint32_t flags);

// Makes what reached the file durable, and, when this handle created the
// file, its name too (the folder that holds it, on Linux). For ODB_close,
// after its last flush. False when a sync failed.
bool odb_sync_file(odb_database* database);

// Builds the index from the file, from the handle's header_size to the end.
void odb_scan_records(odb_database* database);

}  // namespace odb

#endif  // XFERDB_STORE_DATABASE_FILE_H_
