// SPDX-License-Identifier: MIT
// The names of the result codes of xferdb/xferdb.h, as the xferdb tool, the
// benchmark and the tests print them: one table, so that a code is named the
// same everywhere.
//
// Header-only C++, and not part of the library's interface: the library does
// not use it, exports nothing for it, and it is not installed. A new result
// code goes into xferdb.h and into this table; the Python module's tests
// compare its codes with both.
#ifndef XFERDB_RESULT_NAMES_H_
#define XFERDB_RESULT_NAMES_H_

#include <cstdint>

#include "xferdb/xferdb.h"

namespace odb {

struct odb_result_name_entry {
  uint32_t code;
  const char* name;  // the macro's name, such as "ODB_E_WRITE"
};

// Every result code, in the order of xferdb.h.
inline constexpr odb_result_name_entry ODB_RESULT_NAMES[] = {
    {ODB_OK, "ODB_OK"},
    {ODB_E_NO_MORE, "ODB_E_NO_MORE"},
    {ODB_E_OPEN_FAILED, "ODB_E_OPEN_FAILED"},
    {ODB_E_BAD_OBJECT, "ODB_E_BAD_OBJECT"},
    {ODB_E_BAD_FORMAT, "ODB_E_BAD_FORMAT"},
    {ODB_E_CREATE_FAILED, "ODB_E_CREATE_FAILED"},
    {ODB_E_BAD_HANDLE, "ODB_E_BAD_HANDLE"},
    {ODB_E_READ, "ODB_E_READ"},
    {ODB_E_WRITE, "ODB_E_WRITE"},
    {ODB_E_BAD_RECORD, "ODB_E_BAD_RECORD"},
    {ODB_E_OBJECT_EXISTS, "ODB_E_OBJECT_EXISTS"},
    {ODB_E_OBJECT_NOT_FOUND, "ODB_E_OBJECT_NOT_FOUND"},
    {ODB_E_ATTRIBUTE_NOT_FOUND, "ODB_E_ATTRIBUTE_NOT_FOUND"},
    {ODB_E_BAD_PARAMETER, "ODB_E_BAD_PARAMETER"},
    {ODB_E_NO_MEMORY, "ODB_E_NO_MEMORY"},
};

// The name of a result code, or null for a value that is none of them.
constexpr const char* odb_result_name(uint32_t code) {
  for (const odb_result_name_entry& entry : ODB_RESULT_NAMES) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace odb

#endif  // XFERDB_RESULT_NAMES_H_
