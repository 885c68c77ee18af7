// SPDX-License-Identifier: MIT
#include "xferdb/store/cursor.h"

#include <atomic>

namespace odb {
namespace {

// Sequence numbers stay below 2^31 (a record is at least one byte of a file of
// at most 2^31 - 1 bytes), so with the top bit of the mask set an encoded
// cursor is never null.
constexpr uintptr_t kTopBit = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

uintptr_t odb_new_cursor_mask(const odb_database* database) {
  // Handles opened one after another draw different masks even when they
  // reuse the same memory.
  static std::atomic<uint32_t> handles_opened{0};
  const uint64_t serial = handles_opened.fetch_add(1, std::memory_order_relaxed);
  const uint64_t value = mix(serial ^ (reinterpret_cast<uintptr_t>(database) * 0x2545F4914F6CDD1Dull));
  return static_cast<uintptr_t>(value) | kTopBit;
}

}  // namespace odb
