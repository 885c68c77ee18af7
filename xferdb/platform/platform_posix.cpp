// SPDX-License-Identifier: MIT
// The Linux platform layer: UTF-8 file names, /proc/self/exe, file
// descriptors.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xferdb/platform/platform.h"
#include "xferdb/platform/text_encoding.h"

namespace odb {

odb_file_observer* odb_active_file_observer = nullptr;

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

odb_file odb_platform_open(const char16_t* path, odb_file_access access) {
  char name[kUtf8PathBytes];
  if (!odb_utf16_to_utf8(path, name, sizeof name)) return odb_no_file;
  // Without waiting: a FIFO or a device would otherwise block the open. No
  // O_TRUNC: a create empties the file only once it holds the lock.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (access) {
    case odb_file_access::create:
      flags |= O_RDWR | O_CREAT;
      break;
    case odb_file_access::update:
      flags |= O_RDWR;
      break;
    case odb_file_access::read_only:
      flags |= O_RDONLY;
      break;
  }
  int fd;
  do {
    fd = ::open(name, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return odb_no_file;
  // Only a regular file is a database file; its reads and writes then wait
  // as usual.
  struct stat info;
  bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const int status = usable ? fcntl(fd, F_GETFL) : -1;
  usable = status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
  if (usable && access != odb_file_access::read_only) {
    // The writer's lock belongs to this open file, so a second open of the
    // file, in this process or another, is refused as well.
    int locked;
    do {
      locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    usable = locked == 0;
    if (usable && access == odb_file_access::create && info.st_size != 0) {
      usable = odb_platform_truncate(fd, 0);
      if (!usable) flock(fd, LOCK_UN);
    }
  }
  if (!usable) {
    ::close(fd);
    return odb_no_file;
  }
  odb_tell_observer(&odb_file_observer::opened, fd, path, access);
  return fd;
}

void odb_platform_release_lock(odb_file file) { flock(static_cast<int>(file), LOCK_UN); }

int64_t odb_platform_read_at(odb_file file, void* buffer, uint32_t count, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t odb_platform_write_at(odb_file file, const void* data, uint32_t count, int64_t offset) {
  ssize_t n;
  do {
    n = ::pwrite(static_cast<int>(file), data, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n > 0) odb_tell_observer(&odb_file_observer::wrote, file, offset, data, n);
  return n;
}

bool odb_platform_file_length(odb_file file, int64_t& length) {
  struct stat info;
  if (fstat(static_cast<int>(file), &info) != 0) return false;
  length = static_cast<int64_t>(info.st_size);
  return true;
}

bool odb_platform_truncate(odb_file file, int64_t length) {
  int result;
  do {
    result = ::ftruncate(static_cast<int>(file), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result == 0) odb_tell_observer(&odb_file_observer::cut, file, length);
  return result == 0;
}

bool odb_platform_close(odb_file file) {
  odb_tell_observer(&odb_file_observer::closing, file);
  return ::close(static_cast<int>(file)) == 0;
}

bool odb_platform_sync(odb_file file) {
  // fdatasync writes the file's size with its bytes, which is all an open
  // needs; the times it leaves to the system.
  int result;
  do {
    result = ::fdatasync(static_cast<int>(file));
  } while (result != 0 && errno == EINTR);
  if (result == 0) odb_tell_observer(&odb_file_observer::synced, file);
  return result == 0;
}

bool odb_platform_sync_folder(const char16_t* path) {
  char name[kUtf8PathBytes];
  if (!odb_utf16_to_utf8(path, name, sizeof name)) return false;
  // The folder: the path up to its last separator, "/" for a file at the
  // root, "." for a bare name.
  char* last = std::strrchr(name, '/');
  const char* folder = ".";
  if (last == name) {
    folder = "/";
  } else if (last != nullptr) {
    *last = 0;
    folder = name;
  }
  int fd;
  do {
    fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;  // nothing this process can sync
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  // EINVAL: a file system that cannot sync a folder (it keeps no names to sync).
  const bool synced = result == 0 || errno == EINVAL;
  ::close(fd);
  if (synced) odb_tell_observer(&odb_file_observer::folder_synced, path);
  return synced;
}

bool odb_platform_delete(const char16_t* path) {
  char name[kUtf8PathBytes];
  if (!odb_utf16_to_utf8(path, name, sizeof name)) return true;  // no such name can exist
  if (std::remove(name) == 0) return true;
  struct stat info;
  return lstat(name, &info) != 0 && errno == ENOENT;
}

uint64_t odb_platform_process_id() { return static_cast<uint64_t>(getpid()); }

namespace {

// Advises the system of the pages of `page` bytes that lie wholly inside the
// block; nothing when there is none.
[[maybe_unused]] void advise_whole_pages(void* block, std::size_t size, uintptr_t page,
                                         int advice) {
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, advice);
}

}  // namespace

void odb_platform_advise_large_block(void* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only the 2 MiB pages that lie wholly inside the block can be large.
  advise_whole_pages(block, size, uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

void odb_platform_prefault(void* block, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  // Only whole pages inside the block: a partly covered page may hold other
  // bytes of the heap, which are backed already when they are in use. A
  // kernel without it, or without the memory now, refuses: the pages are
  // then backed as they are written.
  advise_whole_pages(block, size, 4096, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)size;
#endif
}

void* odb_platform_alloc_mapped(std::size_t size) {
  // Mapped with a large page to spare, then cut to an aligned start and to
  // size, so that every large page of it can be backed as one.
  constexpr std::size_t kLargePage = std::size_t{2} << 20;
  void* mapped = mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = (base + kLargePage - 1) & ~uintptr_t{kLargePage - 1};
  if (start > base) munmap(mapped, start - base);
  const uintptr_t end = base + size + kLargePage;
  const uintptr_t tail = (start + size + 4095) & ~uintptr_t{4095};
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(start);
}

void odb_platform_release_mapped(void* block, std::size_t size) {
  if (block != nullptr) munmap(block, size);
}

}  // namespace odb

#endif  // !_WIN32
