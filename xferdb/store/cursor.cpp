// SPDX-License-Identifier: MIT
#include "xferdb/store/cursor.h"

#include <atomic>

#include "xferdb/core/hash_mix.h"

namespace odb {
namespace {

// Sequence numbers stay below 2^31 (a record is at least one byte of a file of
// at most 2^31 - 1 bytes), so with the top bit of the mask set an encoded
// cursor is never null.
constexpr uintptr_t kTopBit = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);

}  // namespace

uintptr_t odb_new_cursor_mask(const odb_database* database) {
  // Handles opened one after another draw different masks even when they
  // reuse the same memory.
  static std::atomic<uint32_t> handles_opened{0};
  const uint64_t serial = handles_opened.fetch_add(1, std::memory_order_relaxed);
  const uint64_t value = odb_hash_mix((serial + ODB_HASH_GOLDEN) ^
                                     (reinterpret_cast<uintptr_t>(database) * 0x2545F4914F6CDD1Dull));
  return static_cast<uintptr_t>(value) | kTopBit;
}

}  // namespace odb
