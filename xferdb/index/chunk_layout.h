// SPDX-License-Identifier: MIT
// Where element n of an array kept in chunks lies: the chunked arrays of the
// index (its entries, its object pages) never move an element once made, and
// grow without holding an old and a new block at once.
//
// Chunk 0 may be sized from an estimate made before the first element was
// added (`first` elements, any number; 0 for none): an open that knows about
// how many elements it will add takes them in one chunk, with no room left
// over. The chunks after it double from 2^kFirstShift elements up to
// 2^(kFirstShift + kGrowing - 1), then all have that size: small arrays stay
// small, and an estimate that fell short costs a few small chunks.
#ifndef XFERDB_INDEX_CHUNK_LAYOUT_H_
#define XFERDB_INDEX_CHUNK_LAYOUT_H_

#include <bit>
#include <cstdint>

namespace odb {

// An element's place: its chunk, its place in that chunk, and the chunk's
// size in elements.
struct odb_chunk_place {
  uint32_t chunk;
  uint32_t at;
  uint32_t size;
};

template <uint32_t kFirstShift, uint32_t kGrowing>
struct odb_chunk_layout {
  static constexpr uint32_t kLastSize = 1u << (kFirstShift + kGrowing - 1);
  // Elements of the doubling chunks together.
  static constexpr uint32_t kGrowingCapacity = (1u << kFirstShift) * ((1u << kGrowing) - 1);

  // Inline: every lookup of an element goes through it.
  static odb_chunk_place place_of(uint32_t first, uint32_t n) {
    if (n < first) return {0, n, first};
    const uint32_t after = first == 0 ? 0 : 1;  // chunks before the doubling ones
    const uint32_t rest = n - first;
    if (rest < kGrowingCapacity) {
      const uint32_t shifted = rest + (1u << kFirstShift);
      const uint32_t chunk = static_cast<uint32_t>(std::bit_width(shifted)) - 1 - kFirstShift;
      const uint32_t size = 1u << (kFirstShift + chunk);
      return {after + chunk, shifted - size, size};
    }
    const uint32_t beyond = rest - kGrowingCapacity;
    return {after + kGrowing + beyond / kLastSize, beyond % kLastSize, kLastSize};
  }

  static uint32_t chunk_size(uint32_t first, uint32_t chunk) {
    if (first != 0) {
      if (chunk == 0) return first;
      --chunk;
    }
    return chunk < kGrowing ? 1u << (kFirstShift + chunk) : kLastSize;
  }
};

}  // namespace odb

#endif  // XFERDB_INDEX_CHUNK_LAYOUT_H_
