// SPDX-License-Identifier: MIT
// The names of the result codes of xferdb/xferdb.h, as the xferdb tool, the
// benchmark and the tests print them. The one table of names is that of the
// installed C++ header (xferdb::result_names in xferdb/xferdb.hpp), so that a
// code is named the same everywhere.
//
// Not part of the library's interface: the library does not use it and it is
// not installed. A new result code goes into xferdb.h and into the table of
// xferdb.hpp; the Python module's tests compare its codes with both.
#ifndef XFERDB_RESULT_NAMES_H_
#define XFERDB_RESULT_NAMES_H_

#include <cstdint>

#include "xferdb/xferdb.hpp"

namespace odb {

// The name of a result code, or null for a value that is none of them.
constexpr const char* odb_result_name(uint32_t code) { return xferdb::result_name(code); }

}  // namespace odb

#endif  // XFERDB_RESULT_NAMES_H_
