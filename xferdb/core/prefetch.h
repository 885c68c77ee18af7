// SPDX-License-Identifier: MIT
// Fetching memory ahead, and the compiler attributes that keep such fetches.
//
// odb_prefetch and odb_prefetch_for_write ask the processor to bring the
// cache line at an address in, without waiting for it and without any
// effect a caller could see; with a compiler that has no such builtin they
// do nothing. The address need not be valid.
//
// A function whose one effect is a prefetch looks, to GCC, like a function
// without effects, and its calls are dropped unless it is inlined: such
// functions are ODB_ALWAYS_INLINE. The test command reads the built
// library's object code and fails when a function listed in
// cmake/check_prefetch.cmake lost its prefetch instructions.
#ifndef XFERDB_CORE_PREFETCH_H_
#define XFERDB_CORE_PREFETCH_H_

#if defined(__GNUC__)
#define ODB_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define ODB_ALWAYS_INLINE inline
#endif

namespace odb {

// The line at `address`, to be read soon.
ODB_ALWAYS_INLINE void odb_prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// The line at `address`, to be written soon.
ODB_ALWAYS_INLINE void odb_prefetch_for_write(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address, 1);
#else
  (void)address;
#endif
}

// The `lines` cache lines of 64 bytes from `address` on, to be read soon.
ODB_ALWAYS_INLINE void odb_prefetch_lines(const void* address, int lines) {
  const char* bytes = static_cast<const char*>(address);
  for (int line = 0; line < lines; ++line) odb_prefetch(bytes + 64 * line);
}

}  // namespace odb

#endif  // XFERDB_CORE_PREFETCH_H_
