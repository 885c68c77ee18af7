// The one place where the Windows and the Linux builds differ.
//
// Windows calls the Win32 and runtime functions directly: MultiByteToWideChar
// with CP_ACP, GetModuleFileNameW, _wfsopen with _SH_DENYNO, _wremove. Linux
// provides the same results: 8-bit paths are UTF-8, a UTF-16 path is turned
// into UTF-8 to open a file, the executable's path is /proc/self/exe, and a
// file is deleted with remove. Files are opened as binary stdio streams that
// other openers may read and write meanwhile; a directory is never opened as
// a database file.
#ifndef XFERDB_STORE_PLATFORM_H_
#define XFERDB_STORE_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace odb {

// Units of a path field, terminator included.
inline constexpr std::size_t ODB_PATH_UNITS = 260;

// The separator after which the executable's path is cut to give its folder.
#ifdef _WIN32
inline constexpr char16_t ODB_NATIVE_SEPARATOR = u'\\';
#else
inline constexpr char16_t ODB_NATIVE_SEPARATOR = u'/';
#endif

// Converts an 8-bit path in the system's code page into zero-terminated
// UTF-16. Returns false when it cannot be converted or needs more than
// ODB_PATH_UNITS units with its terminator.
bool odb_platform_path_from_ansi(const char* path, char16_t out[ODB_PATH_UNITS]);

enum class odb_executable_path_result { ok, unavailable, too_long };

// The full path of the calling process's executable, zero-terminated.
odb_executable_path_result odb_platform_executable_path(char16_t out[ODB_PATH_UNITS]);

// Opens a stdio stream by UTF-16 path with mode "w+b", "r+b" or "rb", shared
// for other readers and writers. Null when the file cannot be opened, when the
// path cannot be converted, or when it names a directory.
std::FILE* odb_platform_open(const char16_t* path, const char* mode);

// 64-bit seek and tell on a stream opened by odb_platform_open.
bool odb_platform_seek(std::FILE* file, int64_t offset, int whence);
int64_t odb_platform_tell(std::FILE* file);

// Deletes the file named by a UTF-16 path. Returns true when no file is left
// under that name afterwards (also when there was none).
bool odb_platform_delete(const char16_t* path);

}  // namespace odb

#endif  // XFERDB_STORE_PLATFORM_H_
