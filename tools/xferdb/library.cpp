// SPDX-License-Identifier: MIT
#include "library.h"

#include <filesystem>
#include <new>

#include "cli.h"

namespace xferdb_tool {

// Wraps the library's calls so that each handle has one owner and failures come back as result
// codes. database and context close what they hold before taking another handle, and again on
// destruction. The walk functions loop until ODB_E_NO_MORE, which they report as success, and
// read_value() takes a size that such a walk gave. open_failure() turns a code into the message
// for the user.
std::string library_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  return ec ? path : absolute.string();
}

database::~database() { close(); }

uint32_t database::open(const std::string& path, bool read_only) {
  close();
  int32_t level = 0;
  return ODB_init(read_only ? ODB_INIT_READ_ONLY : 0u, library_path(path).c_str(), &level, &db_, 0);
}

uint32_t database::create(const std::string& path) {
  close();
  int32_t level = 0;
  return ODB_init(ODB_INIT_CREATE, library_path(path).c_str(), &level, &db_, 0);
}

uint32_t database::close() {
  if (db_ == nullptr) return ODB_OK;
  odb_database* db = db_;
  // Cleared before the call, so that the destructor does not close the same handle again, even
  // when ODB_close fails.
  db_ = nullptr;
  return ODB_close(db);
}

uint32_t context::close() {
  if (ctx_ == nullptr) return ODB_OK;
  odb_object_ctx* c = ctx_;
  ctx_ = nullptr;
  return ODB_obj_close_ctx(c);
}

uint32_t object_walk(odb_database* db, uint32_t type, std::vector<uint32_t>& ids) {
  ids.clear();
  void* cursor = nullptr;
  for (;;) {
    uint32_t id = 0;
    const uint32_t rc = ODB_obj_enum(db, &cursor, type, &id);
    if (rc == ODB_E_NO_MORE) return ODB_OK;
    // The ids found before a failure stay in the vector, so the result code must be checked before
    // they are used.
    if (rc != ODB_OK) return rc;
    ids.push_back(id);
  }
}

uint32_t attribute_walk(odb_object_ctx* ctx, std::vector<attribute_entry>& attributes) {
  attributes.clear();
  // No cursor is passed, so the position is kept by the context; one that has already been walked
  // would not start afresh.
  for (;;) {
    attribute_entry e;
    const uint32_t rc = ODB_obj_attribute_enum(ctx, &e.id, &e.size);
    if (rc == ODB_E_NO_MORE) return ODB_OK;
    if (rc != ODB_OK) return rc;
    attributes.push_back(e);
  }
}

uint32_t read_value(odb_object_ctx* ctx, uint32_t attribute, uint32_t size,
                    std::vector<uint8_t>& value) {
  // A size too large for memory becomes a result code here, like the other failures, instead of an
  // exception.
  try {
    value.resize(size);
  } catch (const std::bad_alloc&) {
    return ODB_E_NO_MEMORY;
  }
  // got goes in as the buffer's capacity and comes back as the value's length. With size 10, a got
  // of 6 shrinks the vector to 6, while 12 returns ODB_E_READ.
  uint32_t got = size;
  const uint32_t rc = ODB_obj_get_attribute(ctx, attribute, 0, size > 0 ? value.data() : nullptr, &got);
  if (rc != ODB_OK) return rc;
  // The size may differ from what the walk said only if the file changed.
  if (got < size) value.resize(got);
  if (got > size) return ODB_E_READ;
  return ODB_OK;
}

std::string open_failure(const std::string& path, uint32_t code, bool salvageable) {
  std::string reason;
  switch (code) {
    case ODB_E_OPEN_FAILED: reason = "cannot be opened (missing, no access, or not a file)"; break;
    case ODB_E_READ: reason = "is too short or ends inside a record header"; break;
    case ODB_E_BAD_FORMAT: reason = "is not a database (bad signature, version, header or length)"; break;
    case ODB_E_BAD_RECORD: reason = "is damaged (a record that cannot be read)"; break;
    case ODB_E_NO_MEMORY: reason = "needs more memory than there is"; break;
    default: reason = "cannot be opened"; break;
  }
  std::string text = path + ": " + reason + "; the library answers " + result_name(code);
  if (code == ODB_E_READ || code == ODB_E_BAD_FORMAT || code == ODB_E_BAD_RECORD) {
    text += salvageable ? " (xferdb check tells where; xferdb salvage recovers what is whole)"
                        : " (xferdb check tells more)";
  }
  return text;
}

}  // namespace xferdb_tool
