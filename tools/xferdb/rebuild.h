// SPDX-License-Identifier: MIT
// Writing a new database, through the library, from a list of objects and
// attributes in the order their records should take in the file. Used by load
// and compact.
//
// The walks list the records nearest the end of the file first, so writing
// every record in the order given (each one appended) reproduces both walks
// of the source. Two limits of the interface are worked around:
// - an attribute needs its object to exist: one that comes before its object
//   keeps its place with a placeholder value of its size on an object already
//   written; once its object is written the placeholder is deleted and the
//   value goes into the free slot it leaves;
// - an object of id 0 can be imported only while its type has no object: when
//   other objects of the type must come before it, they are first stood in
//   for by placeholder objects of an unused type, which are removed right
//   after the id-0 object is written; the real objects then go into the free
//   slots left behind, the one nearest the end first.
#ifndef XFERDB_TOOLS_REBUILD_H_
#define XFERDB_TOOLS_REBUILD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "xferdb/xferdb.h"

namespace xferdb_tool {

struct plan_item {
  bool is_object = false;
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t attribute = 0;  // attributes only
  uint32_t size = 0;       // attributes only: the value's size
  uint64_t source = 0;     // for the value source
};

class value_source {
 public:
  virtual ~value_source() = default;
  // The value of an attribute item; a result code other than ODB_OK fails.
  virtual uint32_t value(const plan_item& item, std::vector<uint8_t>& out) = 0;
};

class progress;

// Writes the plan into the open, empty database. Every attribute's object
// must be in the plan, and no attribute may belong to an object of id 0 (the
// library writes no attribute for one). On failure: false and a message.
bool rebuild(odb_database* out, const std::vector<plan_item>& plan, value_source& values,
             progress& bar, std::string& error);

// Creates the database `path` and rebuilds the plan into it, with a progress
// bar named `command` (none when `quiet`). On failure prints why, removes an
// unfinished file and returns kExitOutput; kExitOk once the file is written
// and closed.
int write_database(const std::string& path, const std::vector<plan_item>& plan,
                   value_source& values, const char* command, bool quiet);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_REBUILD_H_
