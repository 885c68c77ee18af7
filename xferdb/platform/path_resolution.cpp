// SPDX-License-Identifier: MIT
#include "xferdb/platform/path_resolution.h"

#include <cstring>

#include "xferdb/platform/text_encoding.h"

namespace odb {
namespace {

bool is_separator(char16_t unit) { return unit == u'/' || unit == u'\\'; }

// Replaces a bare name by the executable's folder followed by the name.
bool place_beside_executable(char16_t (&path)[ODB_PATH_UNITS]) {
  char16_t name[ODB_PATH_UNITS];
  std::memcpy(name, path, sizeof name);
  const std::size_t name_length = odb_utf16_length(name);

  path[0] = 0;
  switch (odb_platform_executable_path(path)) {
    case odb_executable_path_result::ok:
      break;
    case odb_executable_path_result::unavailable:
      path[0] = 0;  // the name alone, as the file system will resolve it
      break;
    case odb_executable_path_result::too_long:
      return false;
  }

  std::size_t folder = 0;  // length up to and including the last separator
  for (std::size_t i = 0; path[i] != 0; ++i) {
    if (path[i] == ODB_NATIVE_SEPARATOR) folder = i + 1;
  }
  if (folder + name_length + 1 > ODB_PATH_UNITS) return false;
  std::memcpy(path + folder, name, (name_length + 1) * sizeof(char16_t));
  return true;
}

}  // namespace

bool odb_resolve_path(char16_t (&path)[ODB_PATH_UNITS]) {
  const bool unc = path[0] == u'\\' && path[1] == u'\\';
  if (!unc) {
    const bool drive = path[0] != 0 && path[1] == u':';
    bool directory = false;
    for (std::size_t i = 0; path[i] != 0; ++i) directory = directory || is_separator(path[i]);
    if (!drive && !directory && !place_beside_executable(path)) return false;
  }
  const std::size_t length = odb_utf16_length(path);
  if (length > 3 && path[length - 1] == u'\\') path[length - 1] = 0;
  return true;
}

}  // namespace odb
