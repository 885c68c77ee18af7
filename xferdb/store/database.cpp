// SPDX-License-Identifier: MIT
#include "xferdb/store/database.h"

#include "xferdb/core/call_frame.h"
#include "xferdb/file/file_format.h"
#include "xferdb/store/record_store.h"

namespace odb {

odb_record_entry* odb_add_entry(odb_database* database, const odb_record_entry& entry) {
  const bool live = (entry.flags & ODB_RECORD_DELETED) == 0;
  odb_index_reserve(database->records);
  if (live) {
    odb_lookup_reserve_live(database->lookup, entry.object_type, entry.object_id,
                            entry.attribute_id);
  } else {
    odb_lookup_reserve_free(database->lookup, entry.data_size);
  }
  odb_record_entry* added = odb_index_add(database->records, entry);
  // The tables are given the index's own entry, not the caller's. A deleted entry that is no
  // reusable slot stays in the index alone.
  if (live) {
    odb_lookup_add_live(database->lookup, database->records, *added);
  } else if (odb_is_reusable_slot(database, *added)) {
    odb_lookup_add_free(database->lookup, *added);
  }
  return added;
}

void odb_free_entries(odb_database* database) {
  odb_lookup_free(database->lookup);
  odb_index_free(database->records);
}

}  // namespace odb
