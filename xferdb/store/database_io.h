// SPDX-License-Identifier: MIT
// Moving bytes between memory and a database's file.
//
// Each primitive raises the result code of its failure: ODB_E_READ for a
// read, or a seek made to read; ODB_E_WRITE for a write, or a seek made to
// write (a seek hands buffered writes to the file, so its failure may be a
// failed write). Transfers of 0 bytes succeed without touching the stream.
#ifndef XFERDB_STORE_DATABASE_IO_H_
#define XFERDB_STORE_DATABASE_IO_H_

#include <cstdint>

#include "xferdb/core/call_frame.h"
#include "xferdb/store/database.h"

namespace odb {

void odb_read_exact(odb_database* database, void* buffer, uint32_t count);
// Inline: the stream's append path is inline too, and a record's header and
// value are written this way.
inline void odb_write_exact(odb_database* database, const void* data, uint32_t count) {
  if (count == 0) return;
  if (!database->stream.write(data, count)) odb_raise(ODB_E_WRITE);
}

void odb_seek_to_read(odb_database* database, int64_t position);
inline void odb_seek_to_write(odb_database* database, int64_t position) {
  if (!database->stream.seek(position)) odb_raise(ODB_E_WRITE);
}
// A seek to position and a read of count bytes there, inline for the reads
// of values.
inline void odb_read_at(odb_database* database, int64_t position, void* buffer, uint32_t count) {
  if (count == 0) return;
  if (database->stream.read_held(position, buffer, count)) return;
  if (!database->stream.seek(position) || !database->stream.read(buffer, count)) {
    odb_raise(ODB_E_READ);
  }
}

// Seeks to the end of the file, before an append, and returns its length.
inline int64_t odb_seek_end_to_write(odb_database* database) {
  int64_t length = 0;
  if (!database->stream.seek_end(length)) odb_raise(ODB_E_WRITE);
  return length;
}

// Raises ODB_E_WRITE when the handle was opened read-only, or when a failed
// flush may have lost written bytes; called before an operation that would
// write changes anything.
void odb_require_writable(const odb_database* database);

}  // namespace odb

#endif  // XFERDB_STORE_DATABASE_IO_H_
