#include "xferdb/core/memory.h"

#include <cstdlib>
#include <cstring>

#include "xferdb/core/call_frame.h"
#include "xferdb/core/fault_injection.h"
#include "xferdb/platform/platform.h"

namespace odb {
namespace {

// Blocks this large usually come fresh from the system, their pages not yet
// used, so the advice applies from their first use.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

}  // namespace

void* odb_alloc_zeroed(std::size_t size) {
  if (odb_fault_fires(odb_fault_kind::alloc)) odb_raise(ODB_E_NO_MEMORY);
  void* block = std::calloc(1, size);
  if (block == nullptr) odb_raise(ODB_E_NO_MEMORY);
  if (size >= kLargeBlock) odb_platform_advise_large_block(block, size);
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

}  // namespace odb
