// SPDX-License-Identifier: MIT
// Copies of a few dozen bytes between buffers that do not overlap.
//
// A record's header and most values are a few dozen bytes. For a count known
// only at run time the compiler calls memcpy, whose dispatch costs more than
// such a copy itself; odb_copy_small copies up to 64 bytes as two overlapping
// moves of a fixed width instead, and hands larger counts to memcpy.
// Measured (GCC 12 -O2, x86-64, one pinned core, medians of 21 runs of 2^16
// copies to consecutive places): counts of 22 to 30 bytes 0.99 ns a copy
// against 2.27 for memcpy; counts of 8 to 64 bytes 5.3 against 6.2; counts
// of 22 to 86 bytes, a third of them past 64, 6.3 against 5.9.
#ifndef XFERDB_CORE_SMALL_COPY_H_
#define XFERDB_CORE_SMALL_COPY_H_

#include <cstdint>
#include <cstring>

namespace odb {

// Copies count bytes, Width <= count <= 2 * Width, as the first Width bytes
// and the last Width bytes (which overlap unless count is 2 * Width).
template <uint32_t Width>
inline void odb_copy_ends(uint8_t* to, const uint8_t* from, uint32_t count) {
  uint8_t head[Width];
  uint8_t tail[Width];
  std::memcpy(head, from, Width);
  std::memcpy(tail, from + count - Width, Width);
  std::memcpy(to, head, Width);
  std::memcpy(to + count - Width, tail, Width);
}

// memcpy, called: a count above 64 bytes (core/memory.cpp).
void odb_copy_large(uint8_t* to, const uint8_t* from, uint32_t count);

inline void odb_copy_small(uint8_t* to, const uint8_t* from, uint32_t count) {
  if (count > 32 && count <= 64) {
    odb_copy_ends<32>(to, from, count);
  } else if (count >= 16 && count <= 32) {
    odb_copy_ends<16>(to, from, count);
  } else if (count >= 8 && count < 16) {
    odb_copy_ends<8>(to, from, count);
  } else if (count < 8) {
    for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
  } else {
    odb_copy_large(to, from, count);
  }
}

}  // namespace odb

#endif  // XFERDB_CORE_SMALL_COPY_H_
