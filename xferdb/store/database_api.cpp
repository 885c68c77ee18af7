// SPDX-License-Identifier: MIT
// The exported functions that make and end database handles: ODB_init,
// ODB_init_w, ODB_close and ODB_destroy.
#include <cstring>

#include "xferdb/core/call_frame.h"
#include "xferdb/core/memory.h"
#include "xferdb/file/file_format.h"
#include "xferdb/platform/path_resolution.h"
#include "xferdb/platform/text_encoding.h"
#include "xferdb/store/cursor.h"
#include "xferdb/store/database.h"
#include "xferdb/store/database_file.h"
#include "xferdb/store/open_handles.h"
#include "xferdb/store/record_store.h"
#include "xferdb/xferdb.h"

namespace odb {
namespace {

// Releases a handle that ODB_init is building, unless it is handed over.
class pending_database {
 public:
  pending_database() : database_(odb_alloc_block<odb_database>()) {}
  // Runs on every exit from init_database's guarded steps, including a raise. The entries go first
  // because the wipe erases the handle's pointers to them, and a failed load scan may have left
  // some. The stream is often closed already, since odb_create_file and odb_open_file close it
  // when they fail.
  ~pending_database() {
    if (database_ == nullptr) return;
    odb_free_entries(database_);
    if (database_->stream.is_open()) database_->stream.close();
    odb_wipe(database_, sizeof *database_);
    odb_release(database_);
  }
  pending_database(const pending_database&) = delete;
  pending_database& operator=(const pending_database&) = delete;
  odb_database* get() const { return database_; }
  // Gives up ownership: with the pointer null, the destructor does nothing.
  odb_database* release() {
    odb_database* d = database_;
    database_ = nullptr;
    return d;
  }

 private:
  odb_database* database_;
};

// What ODB_init and ODB_init_w share once the path is UTF-16. `path` is null
// when the caller's text could not be converted into the path field.
uint32_t init_database(uint32_t flags, const char16_t* path, bool path_given, int32_t* level,
                       odb_database** database_out) {
  if (level != nullptr) *level = ODB_API_LEVEL;
  if (level == nullptr) return ODB_E_BAD_PARAMETER;
  if ((flags & ODB_INIT_QUERY) != 0) return ODB_OK;
  if (!path_given || database_out == nullptr) return ODB_E_BAD_PARAMETER;
  const bool create = (flags & ODB_INIT_CREATE) != 0;
  const uint32_t path_failure = create ? ODB_E_CREATE_FAILED : ODB_E_OPEN_FAILED;

  return odb_guarded([&] {
    if (path == nullptr) odb_raise(path_failure);
    const std::size_t length = odb_utf16_length(path);
    if (length + 1 > ODB_PATH_UNITS) odb_raise(path_failure);  // never open a shortened path

    pending_database pending;
    odb_database* database = pending.get();
    database->tag = ODB_BLOCK_TAG;
    database->no_sync = (flags & ODB_INIT_NO_SYNC) != 0;
    std::memcpy(database->path, path, (length + 1) * sizeof(char16_t));
    if (!odb_resolve_path(database->path)) odb_raise(path_failure);
    if (create) {
      odb_create_file(database);
    } else {
      odb_open_file(database, flags);
    }
    database->cursor_mask = odb_new_cursor_mask(database);
    odb_register_open(database);
    *database_out = pending.release();
  });
}

}  // namespace
}  // namespace odb

using namespace odb;

extern "C" ODB_API uint32_t ODB_CALL ODB_init(uint32_t flags, const char* path, int32_t* level,
                                             odb_database** database, uint32_t /*reserved*/) {
  char16_t wide[ODB_PATH_UNITS];
  // Repeats the early exits of init_database, so a query or a null level leaves the path
  // unconverted.
  const bool needs_path = level != nullptr && (flags & ODB_INIT_QUERY) == 0 && path != nullptr;
  const bool converted = needs_path && odb_platform_path_from_ansi(path, wide);
  // Whether a path was given is passed separately: a null path yields ODB_E_BAD_PARAMETER, while
  // text that cannot be converted yields the create or open failure.
  return init_database(flags, converted ? wide : nullptr, path != nullptr, level, database);
}

extern "C" ODB_API uint32_t ODB_CALL ODB_init_w(uint32_t flags, const odb_wchar* path,
                                               int32_t* level, odb_database** database,
                                               uint32_t /*reserved*/) {
  static_assert(sizeof(odb_wchar) == sizeof(char16_t));
  return init_database(flags, reinterpret_cast<const char16_t*>(path), path != nullptr, level,
                       database);
}

extern "C" ODB_API uint32_t ODB_CALL ODB_close(odb_database* database) {
  bool closed_cleanly = true;
  const uint32_t code = odb_guarded([&] {
    odb_check_database(database);
    odb_unregister_open(database);
    if (database->stream.is_open()) {
      closed_cleanly = odb_flush_pending(database);
      // After the last flush, so that every byte the handle wrote is durable
      // once the close returns; a handle that changed nothing syncs nothing.
      if (database->stream.changed_file() && !database->no_sync) {
        closed_cleanly = odb_sync_file(database) && closed_cleanly;
      }
      closed_cleanly = database->stream.close() && closed_cleanly;
    }
    odb_free_entries(database);
    odb_release(database->spare_context);  // wiped when its context was closed
    odb_wipe(database, sizeof *database);
    odb_release(database);
  });
  if (code != ODB_OK) return code;
  return closed_cleanly ? ODB_OK : ODB_E_WRITE;
}

// Closes the stream and deletes the file but keeps the handle's memory and entries. ODB_close
// releases those: it skips the flush when the stream is closed, and unregistering a second time
// does nothing.
extern "C" ODB_API uint32_t ODB_CALL ODB_destroy(odb_database* database) {
  return odb_guarded([&] {
    odb_check_open_database(database);
    odb_unregister_open(database);
    database->stream.close();  // the file is deleted next; what the close flushed does not matter
    if (!odb_platform_delete(database->path)) odb_raise(ODB_E_WRITE);
  });
}
