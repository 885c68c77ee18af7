// SPDX-License-Identifier: MIT
// The Windows platform layer: the Win32 and runtime calls themselves.
#ifdef _WIN32

#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "xferdb/platform/platform.h"

namespace odb {

odb_file_observer* odb_active_file_observer = nullptr;

namespace {

const wchar_t* as_wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

HANDLE as_handle(odb_file file) { return reinterpret_cast<HANDLE>(file); }

OVERLAPPED at_offset(int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  position.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return position;
}

// The writer's lock: one byte at 2^31, where no database file reaches, so
// that it never stands in the way of a read or a write of the file's bytes.
constexpr int64_t kWriterLockAt = int64_t{1} << 31;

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
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetModuleFileNameW(nullptr, buffer, ODB_PATH_UNITS + 1);
  if (n == 0) return odb_executable_path_result::unavailable;
  if (n >= ODB_PATH_UNITS || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    return odb_executable_path_result::too_long;
  }
  for (DWORD i = 0; i <= n; ++i) out[i] = static_cast<char16_t>(buffer[i]);
  out[n] = 0;
  return odb_executable_path_result::ok;
}

odb_file odb_platform_open(const char16_t* path, odb_file_access access) {
  const DWORD rights =
      access == odb_file_access::read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // A create empties the file only once it holds the lock.
  const DWORD disposition = access == odb_file_access::create ? OPEN_ALWAYS : OPEN_EXISTING;
  // A directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so it is
  // refused here like any file that cannot be opened.
  HANDLE file = CreateFileW(as_wide(path), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return odb_no_file;
  // Only a file on disk is a database file: not a pipe, NUL or CON.
  bool usable = GetFileType(file) == FILE_TYPE_DISK;
  if (usable && access != odb_file_access::read_only) {
    OVERLAPPED at = at_offset(kWriterLockAt);
    usable = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &at) != 0;
    if (usable && access == odb_file_access::create) {
      usable = odb_platform_truncate(reinterpret_cast<odb_file>(file), 0);
      if (!usable) odb_platform_release_lock(reinterpret_cast<odb_file>(file));
    }
  }
  if (!usable) {
    CloseHandle(file);
    return odb_no_file;
  }
  odb_tell_observer(&odb_file_observer::opened, reinterpret_cast<odb_file>(file), path, access);
  return reinterpret_cast<odb_file>(file);
}

void odb_platform_release_lock(odb_file file) {
  OVERLAPPED at = at_offset(kWriterLockAt);
  UnlockFileEx(as_handle(file), 0, 1, 0, &at);
}

int64_t odb_platform_read_at(odb_file file, void* buffer, uint32_t count, int64_t offset) {
  OVERLAPPED position = at_offset(offset);
  DWORD done = 0;
  if (!ReadFile(as_handle(file), buffer, count, &done, &position)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return done;
}

int64_t odb_platform_write_at(odb_file file, const void* data, uint32_t count, int64_t offset) {
  OVERLAPPED position = at_offset(offset);
  DWORD done = 0;
  const bool written = WriteFile(as_handle(file), data, count, &done, &position) != 0;
  if (done > 0) odb_tell_observer(&odb_file_observer::wrote, file, offset, data, int64_t{done});
  if (!written) return done > 0 ? static_cast<int64_t>(done) : -1;
  return done;
}

bool odb_platform_file_length(odb_file file, int64_t& length) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(as_handle(file), &size)) return false;
  length = size.QuadPart;
  return true;
}

bool odb_platform_truncate(odb_file file, int64_t length) {
  LARGE_INTEGER position;
  position.QuadPart = length;
  const bool cut = SetFilePointerEx(as_handle(file), position, nullptr, FILE_BEGIN) &&
                   SetEndOfFile(as_handle(file));
  if (cut) odb_tell_observer(&odb_file_observer::cut, file, length);
  return cut;
}

bool odb_platform_close(odb_file file) {
  odb_tell_observer(&odb_file_observer::closing, file);
  return CloseHandle(as_handle(file)) != 0;
}

bool odb_platform_sync(odb_file file) {
  const bool synced = FlushFileBuffers(as_handle(file)) != 0;
  if (synced) odb_tell_observer(&odb_file_observer::synced, file);
  return synced;
}

// NTFS commits a new name in its journal; there is no folder to sync.
bool odb_platform_sync_folder(const char16_t* path) {
  odb_tell_observer(&odb_file_observer::folder_synced, path);
  return true;
}

bool odb_platform_delete(const char16_t* path) {
  _wremove(as_wide(path));
  if (GetFileAttributesW(as_wide(path)) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

uint64_t odb_platform_process_id() { return GetCurrentProcessId(); }

// Large pages on Windows need a privilege that programs rarely hold: no advice.
void odb_platform_advise_large_block(void*, std::size_t) {}

// Committed pages are backed as they are first written; no advice is needed.
void odb_platform_prefault(void*, std::size_t) {}

void* odb_platform_alloc_mapped(std::size_t size) {
  // Committed pages are zero and take memory only once touched.
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void odb_platform_release_mapped(void* block, std::size_t /*size*/) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace odb

#endif  // _WIN32
