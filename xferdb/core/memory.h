// SPDX-License-Identifier: MIT
// The library's only source of memory: blocks from the C heap or, when large,
// mapped on their own; zero-filled (odb_alloc_zeroed) but for the one buffer
// whose every byte is written before it is read (odb_alloc).
//
// Both raise ODB_E_NO_MEMORY instead of returning null, so a caller never
// tests their result. Every block is given back once, with odb_release.
#ifndef XFERDB_CORE_MEMORY_H_
#define XFERDB_CORE_MEMORY_H_

#include <cstddef>
#include <cstdint>

#include "xferdb/platform/platform.h"

namespace odb {

// Blocks of ODB_MAPPED_BLOCK bytes or more (the large chunks of the index and
// the lookup tables) are mapped on their own where the platform backs such
// blocks with large pages (ODB_PLATFORM_MAPPED_BLOCK), so that writing them
// first takes one page fault per 2 MiB instead of one per 4 KiB; they are
// given back with the two-argument odb_release, which needs their size.
inline constexpr std::size_t ODB_MAPPED_BLOCK = ODB_PLATFORM_MAPPED_BLOCK;
void* odb_alloc_zeroed(std::size_t size);
// The same, for a buffer whose every byte is written before it is read: its
// bytes are left as they come, which spares the fill of a large block.
void* odb_alloc(std::size_t size);
// Gives back a block of fewer than ODB_MAPPED_BLOCK bytes (any block of
// odb_alloc), or null.
void odb_release(void* block);
// Gives back a block of odb_alloc_zeroed of any size, or null; size is the
// one it was allocated with.
void odb_release(void* block, std::size_t size);

// For memory the library can do without (the file cache's chunks, whose
// absence only sends reads to the file): a zero-filled block mapped on its
// own, outside the C heap, or null when there is none. No result depends on
// it, so it is not a fault-injection point. Given back with
// odb_release_spare and the same size.
void* odb_alloc_spare(std::size_t size);
void odb_release_spare(void* block, std::size_t size);

// The size bytes at block, of a block of odb_alloc_zeroed, are about to be
// written in full: their pages are backed now, in one call, rather than in one
// page fault each. Only for a part smaller than ODB_MAPPED_BLOCK: a mapped
// block takes one fault per large page anyway, and backing much of it ahead
// only has it leave the caches before it is written. Only advice.
inline void odb_prefault(void* block, std::size_t size) {
  if (size < ODB_MAPPED_BLOCK) odb_platform_prefault(block, size);
}

// Sets size bytes at block to zero in a way the compiler does not drop,
// so that a wiped handle or context really reads as zero before it is freed.
// Inline: a context is wiped at every close, and where the size is known
// there the stores are written in place, with no call.
inline void odb_wipe(void* block, std::size_t size) {
#if defined(__GNUC__)
  // The empty statement that may read the block keeps the compiler from
  // dropping the stores as dead before free; a plain memset is many times
  // faster than a byte loop.
  __builtin_memset(block, 0, size);
  __asm__ __volatile__("" : : "r"(block) : "memory");
#else
  // A volatile pointer keeps the stores from being removed as dead before free.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
#endif
}

// A zero-filled block for one T, given back with the one-argument
// odb_release.
template <class T>
T* odb_alloc_block() {
  static_assert(sizeof(T) < ODB_MAPPED_BLOCK);
  return static_cast<T*>(odb_alloc_zeroed(sizeof(T)));
}

}  // namespace odb

#endif  // XFERDB_CORE_MEMORY_H_
