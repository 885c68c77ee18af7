// The Linux platform layer: UTF-8 file names, /proc/self/exe, stdio streams.
#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "xferdb/store/platform.h"
#include "xferdb/store/text_encoding.h"

namespace odb {
namespace {

// A UTF-16 path of 259 units needs at most 3 bytes a unit in UTF-8.
constexpr std::size_t kUtf8PathBytes = ODB_PATH_UNITS * 3 + 1;

}  // namespace

bool odb_platform_path_from_ansi(const char* path, char16_t out[ODB_PATH_UNITS]) {
  return odb_utf8_to_utf16(path, out, ODB_PATH_UNITS);
}

odb_executable_path_result odb_platform_executable_path(char16_t out[ODB_PATH_UNITS]) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return odb_executable_path_result::unavailable;
  if (static_cast<std::size_t>(n) >= sizeof buffer - 1) return odb_executable_path_result::too_long;
  buffer[n] = 0;
  if (!odb_utf8_to_utf16(buffer, out, ODB_PATH_UNITS)) {
    // Either too long or not UTF-8; neither can be placed in the path field.
    return odb_executable_path_result::too_long;
  }
  return odb_executable_path_result::ok;
}

std::FILE* odb_platform_open(const char16_t* path, const char* mode) {
  char name[kUtf8PathBytes];
  if (!odb_utf16_to_utf8(path, name, sizeof name)) return nullptr;
  std::FILE* file = std::fopen(name, mode);
  if (file == nullptr) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

bool odb_platform_seek(std::FILE* file, int64_t offset, int whence) {
  return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

int64_t odb_platform_tell(std::FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool odb_platform_delete(const char16_t* path) {
  char name[kUtf8PathBytes];
  if (!odb_utf16_to_utf8(path, name, sizeof name)) return true;  // no such name can exist
  if (std::remove(name) == 0) return true;
  struct stat info;
  return lstat(name, &info) != 0 && errno == ENOENT;
}

}  // namespace odb

#endif  // !_WIN32
