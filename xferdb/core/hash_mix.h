// SPDX-License-Identifier: MIT
// The library's one hash mix: 64 bits in, 64 bits out, every output bit
// depending on every input bit (the finalizer of MurmurHash3). A bijection,
// so distinct inputs stay distinct. Used by the lookup tables' hashes and to
// draw the per-handle cursor masks; nothing stored depends on it.
#ifndef XFERDB_CORE_HASH_MIX_H_
#define XFERDB_CORE_HASH_MIX_H_

#include <cstdint>

namespace odb {

inline uint64_t odb_hash_mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// Added to a value before it is mixed where small values (0, 1, 2, ...) must
// not map near each other's images: 2^64 divided by the golden ratio.
inline constexpr uint64_t ODB_HASH_GOLDEN = 0x9E3779B97F4A7C15ull;

}  // namespace odb

#endif  // XFERDB_CORE_HASH_MIX_H_
