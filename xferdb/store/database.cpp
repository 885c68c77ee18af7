#include "xferdb/store/database.h"

#include "xferdb/store/call_frame.h"
#include "xferdb/store/file_format.h"

namespace odb {

odb_database* odb_check_database(odb_database* database) {
  if (database == nullptr || database->tag != ODB_BLOCK_TAG) odb_raise(ODB_E_BAD_HANDLE);
  return database;
}

odb_database* odb_check_open_database(odb_database* database) {
  odb_check_database(database);
  if (!database->stream.is_open()) odb_raise(ODB_E_BAD_HANDLE);
  return database;
}

odb_record_entry* odb_add_entry(odb_database* database, const odb_record_entry& entry) {
  odb_index_reserve(database->records);
  return odb_index_add(database->records, entry);
}

void odb_free_entries(odb_database* database) { odb_index_free(database->records); }

}  // namespace odb
