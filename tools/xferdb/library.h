// SPDX-License-Identifier: MIT
// The library's public interface, wrapped for the tool: handles and contexts
// that close themselves, and paths made absolute (the library places a bare
// file name beside the running program, a command line means the current
// folder).
#ifndef XFERDB_TOOLS_LIBRARY_H_
#define XFERDB_TOOLS_LIBRARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "xferdb/xferdb.h"

namespace xferdb_tool {

// The path as the library should get it: absolute, the same file.
std::string library_path(const std::string& path);

class database {
 public:
  database() = default;
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  uint32_t open(const std::string& path, bool read_only);
  uint32_t create(const std::string& path);
  // ODB_close; ODB_OK when nothing is open.
  uint32_t close();
  odb_database* get() const { return db_; }

 private:
  odb_database* db_ = nullptr;
};

class context {
 public:
  context() = default;
  ~context() { close(); }
  context(const context&) = delete;
  context& operator=(const context&) = delete;
  odb_object_ctx** out() {
    close();
    return &ctx_;
  }
  odb_object_ctx* get() const { return ctx_; }
  uint32_t close();

 private:
  odb_object_ctx* ctx_ = nullptr;
};

// The ids of the type's objects in walk order. ODB_OK, or the failing code.
uint32_t object_walk(odb_database* db, uint32_t type, std::vector<uint32_t>& ids);

struct attribute_entry {
  uint32_t id = 0;
  uint32_t size = 0;
};
// The object's attributes in walk order, through a context of its own.
uint32_t attribute_walk(odb_object_ctx* ctx, std::vector<attribute_entry>& attributes);

// The whole value of an attribute of the size the walk reported.
uint32_t read_value(odb_object_ctx* ctx, uint32_t attribute, uint32_t size,
                    std::vector<uint8_t>& value);

// The message for a file the library would not open: the name, the reason,
// the code, and what to do next: salvage only when the file has a header
// to start from (`salvageable`).
std::string open_failure(const std::string& path, uint32_t code, bool salvageable);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_LIBRARY_H_
