// SPDX-License-Identifier: MIT
// Where a database path leads: a bare file name is placed beside the running
// executable, and one trailing backslash is dropped.
//
// The rules are text rules on UTF-16 units, the same in both builds:
//  - a path that begins with two backslashes is taken as it is;
//  - otherwise, a path with neither a drive part (a second unit that is a
//    colon) nor a directory part (any slash or backslash) is a bare name and
//    is appended to the executable's path cut after its last separator;
//  - finally, a path longer than three units that ends in a backslash loses
//    that one backslash.
#ifndef XFERDB_PLATFORM_PATH_RESOLUTION_H_
#define XFERDB_PLATFORM_PATH_RESOLUTION_H_

#include "xferdb/platform/platform.h"

namespace odb {

// Rewrites path in place. Returns false, leaving path unspecified, when the
// resolved form would need more than ODB_PATH_UNITS units with its terminator.
bool odb_resolve_path(char16_t (&path)[ODB_PATH_UNITS]);

}  // namespace odb

#endif  // XFERDB_PLATFORM_PATH_RESOLUTION_H_
