// SPDX-License-Identifier: MIT
// The one place where the Windows and the Linux builds differ.
//
// Windows calls the Win32 and runtime functions directly: MultiByteToWideChar
// with CP_ACP, GetModuleFileNameW, CreateFileW with sharing for other readers
// and writers, _wremove. Linux provides the same results: 8-bit paths are
// UTF-8, a UTF-16 path is turned into UTF-8 to open a file, the executable's
// path is /proc/self/exe, files are file descriptors, and a file is deleted
// with remove. Only a regular file is opened as a database file, and a
// handle that writes holds the file's writer lock.
#ifndef XFERDB_PLATFORM_PLATFORM_H_
#define XFERDB_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>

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

// An open file of the platform: a POSIX file descriptor or a Win32 file
// handle, as a number. odb_no_file when there is none.
using odb_file = intptr_t;
inline constexpr odb_file odb_no_file = -1;

enum class odb_file_access {
  create,     // create, or empty an existing file; read and write
  update,     // existing file only; read and write
  read_only,  // existing file only; read only
};

// Opens a file by UTF-16 path, shared for other readers and writers. Returns
// odb_no_file when it cannot be opened, when the path cannot be converted,
// or when it names anything but a regular file (a directory, a FIFO, a
// device, a socket; on Windows a pipe, NUL or CON): the open never waits for
// the other end of a FIFO or a device.
//
// A create or an update also takes the writer's lock of the file, an
// exclusive advisory lock that belongs to this open file (flock on Linux;
// LockFileEx on one byte at 2^31 on Windows, which no read or write of a
// database file reaches): odb_no_file when another open file holds it, in
// this process or another. A create empties an existing file only once it
// holds the lock, so a held file is left as it was. Read-only opens take no
// lock and are never refused for one.
odb_file odb_platform_open(const char16_t* path, odb_file_access access);
// Gives back the writer's lock of a file opened for a create or an update.
// The process that opened the file calls it before odb_platform_close: the
// close alone would leave the lock held for as long as a fork child keeps its
// copy of the file open. A fork child never calls it, since that would take
// the lock from its parent.
void odb_platform_release_lock(odb_file file);

// Reads up to count bytes at offset. Returns the number read (0 at the end of
// the file), or -1 on an error.
int64_t odb_platform_read_at(odb_file file, void* buffer, uint32_t count, int64_t offset);
// Writes up to count bytes at offset. Returns the number written, which may be
// fewer than count, or -1 on an error (nothing written by this call).
int64_t odb_platform_write_at(odb_file file, const void* data, uint32_t count, int64_t offset);
// The file's length on disk.
bool odb_platform_file_length(odb_file file, int64_t& length);
// Cuts the file to length bytes.
bool odb_platform_truncate(odb_file file, int64_t length);
// Releases the file. False when the platform reports a failure.
bool odb_platform_close(odb_file file);
// Makes what was written to the file durable: it reaches the disk before the
// call returns (fdatasync on Linux, FlushFileBuffers on Windows). False when
// the platform reports a failure; the written bytes may then be lost at a
// power loss.
bool odb_platform_sync(odb_file file);
// Makes the name of the file at path durable, for a file just created: on
// Linux the folder that holds it is synced; a folder that cannot be opened
// for reading, or whose file system cannot sync a folder, is left as it is.
// On Windows the file system keeps names on its own: nothing to do. False
// when the platform reports a failure.
bool odb_platform_sync_folder(const char16_t* path);

// For tests: told of each change the platform made to a file, after it was
// made, and of each close before it. A test points odb_active_file_observer
// at one to record what reached a file and when it became durable; null in
// normal use, which costs one test per call. The calls come on the thread
// that made the change, each with the observer's context. (Plain function
// pointers: the library has no virtual calls.)
struct odb_file_observer {
  void* context;
  // A file opened; with odb_file_access::create it was created or emptied.
  void (*opened)(void* context, odb_file file, const char16_t* path, odb_file_access access);
  // written (1 or more) bytes of data reached the file at offset.
  void (*wrote)(void* context, odb_file file, int64_t offset, const void* data, int64_t written);
  // The file was cut to length.
  void (*cut)(void* context, odb_file file, int64_t length);
  // What reached the file so far is durable.
  void (*synced)(void* context, odb_file file);
  // The name of the file at path is durable.
  void (*folder_synced)(void* context, const char16_t* path);
  // The file is about to be released.
  void (*closing)(void* context, odb_file file);
};
extern odb_file_observer* odb_active_file_observer;
// Tells the active observer, when there is one, of an event:
// odb_tell_observer(&odb_file_observer::synced, file). The one call through a
// function pointer in the library: clang's check of such calls needs the C++
// sanitizer runtime, which a C program linked against a sanitized library
// does not bring, so it is left out here.
#if defined(__clang__)
#define ODB_CALLS_A_TEST_HOOK __attribute__((no_sanitize("function")))
#else
#define ODB_CALLS_A_TEST_HOOK
#endif
template <class Event, class... Args>
ODB_CALLS_A_TEST_HOOK inline void odb_tell_observer(Event odb_file_observer::*event, Args... args) {
  if (const odb_file_observer* observer = odb_active_file_observer) {
    (observer->*event)(observer->context, args...);
  }
}

// Deletes the file named by a UTF-16 path. Returns true when no file is left
// under that name afterwards (also when there was none).
bool odb_platform_delete(const char16_t* path);

// A block of size bytes mapped for the process on its own, outside the C
// heap, for large and long-lived bytes (the file cache's chunks, the large
// zero-filled blocks of the index and the lookup tables). On Linux
// it is aligned to 2 MiB and advised as wanting large pages, so that it
// needs few page faults and is given back fast. Its bytes are zero until
// written. Null when there is none. Give it back with
// odb_platform_release_mapped and the same size.
void* odb_platform_alloc_mapped(std::size_t size);
// The size from which a zero-filled block is better mapped on its own than
// taken from the C heap: on Linux a 2 MiB large page, which such a block can
// be backed with; on Windows none (large pages need a privilege there).
#ifdef _WIN32
inline constexpr std::size_t ODB_PLATFORM_MAPPED_BLOCK = ~std::size_t{0};
#else
inline constexpr std::size_t ODB_PLATFORM_MAPPED_BLOCK = std::size_t{2} << 20;
#endif
void odb_platform_release_mapped(void* block, std::size_t size);

// A number that names the calling process for as long as it runs; a fork
// child has another one than its parent.
uint64_t odb_platform_process_id();

// Tells the system that a large block just allocated (the index's chunks,
// the lookup tables) is read at random, so that it may back the block with
// large pages and spare the address translations. Only advice: nothing
// changes when it is not taken.
void odb_platform_advise_large_block(void* block, std::size_t size);

// Tells the system that the size bytes at block are about to be written in
// full (a file cache chunk being filled, index room the open is about to
// fill), so that it backs their pages now, in one call, instead of in one
// page fault per page as they are first written. Only advice: when it is not
// taken the pages are backed as they are written, as for any block.
void odb_platform_prefault(void* block, std::size_t size);

}  // namespace odb

#endif  // XFERDB_PLATFORM_PLATFORM_H_
