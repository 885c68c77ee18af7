// SPDX-License-Identifier: MIT
#include "xferdb/core/memory.h"

#include <cstring>

#include "xferdb/core/small_copy.h"

#include <cstdlib>
#include <cstring>

#include "xferdb/core/call_frame.h"
#include "xferdb/core/fault_injection.h"
#include "xferdb/platform/platform.h"

namespace odb {
namespace {

// Heap blocks this large (of odb_alloc) usually come fresh from the system,
// their pages not yet used, so the advice applies from their first use.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

}  // namespace

void* odb_alloc_zeroed(std::size_t size) {
  if (odb_fault_fires(odb_fault_kind::alloc)) odb_raise(ODB_E_NO_MEMORY);
  if (size >= ODB_MAPPED_BLOCK) {
    // Zero as mapped, aligned and advised for large pages by the platform.
    void* mapped = odb_platform_alloc_mapped(size);
    if (mapped == nullptr) odb_raise(ODB_E_NO_MEMORY);
    return mapped;
  }
  void* block = std::calloc(1, size);
  if (block == nullptr) odb_raise(ODB_E_NO_MEMORY);
  return block;
}

void* odb_alloc(std::size_t size) {
  if (odb_fault_fires(odb_fault_kind::alloc)) odb_raise(ODB_E_NO_MEMORY);
  void* block = std::malloc(size);
  if (block == nullptr) odb_raise(ODB_E_NO_MEMORY);
  if (size >= kLargeBlock) odb_platform_advise_large_block(block, size);
  return block;
}

void* odb_alloc_spare(std::size_t size) { return odb_platform_alloc_mapped(size); }

void odb_release_spare(void* block, std::size_t size) { odb_platform_release_mapped(block, size); }

void odb_release(void* block) { std::free(block); }

void odb_release(void* block, std::size_t size) {
  if (size >= ODB_MAPPED_BLOCK) {
    odb_platform_release_mapped(block, size);
  } else {
    std::free(block);
  }
}

void odb_copy_large(uint8_t* to, const uint8_t* from, uint32_t count) {
  std::memcpy(to, from, count);
}

}  // namespace odb
