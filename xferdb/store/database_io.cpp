// SPDX-License-Identifier: MIT
#include "xferdb/store/database_io.h"

#include "xferdb/core/call_frame.h"

namespace odb {

void odb_read_exact(odb_database* database, void* buffer, uint32_t count) {
  if (count == 0) return;
  if (!database->stream.read(buffer, count)) odb_raise(ODB_E_READ);
}

void odb_seek_to_read(odb_database* database, int64_t position) {
  if (!database->stream.seek(position)) odb_raise(ODB_E_READ);
}

void odb_require_writable(const odb_database* database) {
  // Once a flush has failed the index may describe bytes the file lacks, so
  // the handle writes nothing more.
  if (database->read_only || database->stream.lost_writes()) odb_raise(ODB_E_WRITE);
}

}  // namespace odb
