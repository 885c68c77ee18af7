// The Windows platform layer: the Win32 and runtime calls themselves.
#ifdef _WIN32

#include <share.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "xferdb/store/platform.h"

namespace odb {
namespace {

// wchar_t is a 16-bit UTF-16 unit on Windows, so the pointer can be reinterpreted without a copy.
const wchar_t* as_wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

bool odb_platform_path_from_ansi(const char* path, char16_t out[ODB_PATH_UNITS]) {
  // The whole zero-terminated text, no flags; 0 means it failed or did not
  // fit, in which case nothing shortened is used.
  const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, reinterpret_cast<wchar_t*>(out),
                                    static_cast<int>(ODB_PATH_UNITS));
  return n > 0;
}

odb_executable_path_result odb_platform_executable_path(char16_t out[ODB_PATH_UNITS]) {
  wchar_t buffer[ODB_PATH_UNITS + 1];
  // A successful call need not reset the last error, so an old ERROR_INSUFFICIENT_BUFFER could
  // otherwise pass for truncation below.
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetModuleFileNameW(nullptr, buffer, ODB_PATH_UNITS + 1);
  if (n == 0) return odb_executable_path_result::unavailable;
  // The buffer has one unit more than out, so a path of 260 units arrives whole and is still
  // refused; 259 plus the terminator is the longest accepted.
  if (n >= ODB_PATH_UNITS || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    return odb_executable_path_result::too_long;
  }
  for (DWORD i = 0; i <= n; ++i) out[i] = static_cast<char16_t>(buffer[i]);
  out[n] = 0;
  return odb_executable_path_result::ok;
}

std::FILE* odb_platform_open(const char16_t* path, const char* mode) {
  wchar_t wide_mode[4] = {};
  // Copies at most three characters, so "r+b" fits and the fourth element stays zero as the
  // terminator.
  for (int i = 0; i < 3 && mode[i] != 0; ++i) wide_mode[i] = static_cast<wchar_t>(mode[i]);
  return _wfsopen(as_wide(path), wide_mode, _SH_DENYNO);
}

bool odb_platform_seek(std::FILE* file, int64_t offset, int whence) {
  return _fseeki64(file, offset, whence) == 0;
}

int64_t odb_platform_tell(std::FILE* file) { return _ftelli64(file); }

bool odb_platform_delete(const char16_t* path) {
  // The result is ignored because the check below decides: a file that was already absent counts
  // as deleted.
  _wremove(as_wide(path));
  if (GetFileAttributesW(as_wide(path)) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  // Any other error, such as denied access, does not prove the name is free, so it counts as
  // failure.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace odb

#endif  // _WIN32
