// SPDX-License-Identifier: MIT
#include "xferdb/index/object_pages.h"

#include <algorithm>
#include <cstring>

#include "xferdb/core/memory.h"

namespace odb {
namespace {

// The most pages that the first chunk takes (32 MiB): on a 32-bit build a
// larger block could find no room in a fragmented address space.
constexpr uint32_t kFirstChunkMax = uint32_t{1} << 18;

uint32_t chunk_size(const odb_object_pages& pages, uint32_t chunk) {
  return odb_page_layout::chunk_size(pages.first_chunk, chunk);
}

// Makes sure that one more page can be made without allocating.
void reserve_page(odb_object_pages& pages) {
  if (pages.count < pages.capacity) return;
  if (pages.chunk_count == pages.chunk_slots) {
    const uint32_t slots = pages.chunk_slots == 0 ? 16 : pages.chunk_slots * 2;
    auto* table = static_cast<odb_object_page**>(odb_alloc_zeroed(slots * sizeof(void*)));
    if (pages.chunk_count > 0) std::memcpy(table, pages.chunks, pages.chunk_count * sizeof(void*));
    odb_release(pages.chunks, std::size_t{pages.chunk_slots} * sizeof(void*));
    pages.chunks = table;
    pages.chunk_slots = slots;
  }
  const uint32_t size = chunk_size(pages, pages.chunk_count);
  pages.chunks[pages.chunk_count] =
      static_cast<odb_object_page*>(odb_alloc_zeroed(std::size_t{size} * sizeof(odb_object_page)));
  ++pages.chunk_count;
  pages.capacity += size;
}

void remember(odb_object_pages& pages, const odb_block_slot& slot) {
  pages.last = slot;
  pages.last_page = odb_page_at(pages, slot.value - 1);
}

}  // namespace

odb_object_slot* odb_find_page_slot(odb_object_pages& pages, uint32_t object_type,
                                    uint32_t object_id) {
  const odb_block_slot* slot =
      odb_table_find(pages.blocks, odb_block_probe(object_type, object_id / ODB_PAGE_IDS));
  if (slot == nullptr) return nullptr;
  remember(pages, *slot);
  return &pages.last_page->slots[object_id % ODB_PAGE_IDS];
}

void odb_pages_reserve(odb_object_pages& pages, uint32_t object_type, uint32_t object_id) {
  if (odb_find_object_slot(pages, object_type, object_id) != nullptr) return;
  odb_table_reserve(pages.blocks);
  reserve_page(pages);
}

odb_object_slot& odb_make_object_slot(odb_object_pages& pages, uint32_t object_type,
                                      uint32_t object_id) {
  if (odb_object_slot* slot = odb_find_object_slot(pages, object_type, object_id)) return *slot;
  // Pages are zero-filled when their chunk is made: a new page has no
  // records in any slot.
  const odb_block_slot made{object_type, object_id / ODB_PAGE_IDS, ++pages.count};
  odb_table_insert(pages.blocks, made);
  remember(pages, made);
  return pages.last_page->slots[object_id % ODB_PAGE_IDS];
}

void odb_pages_presize(odb_object_pages& pages, uint32_t count) {
  odb_table_reserve(pages.blocks, count);
  // Only the first chunk can take the estimate; pages made already keep
  // their places.
  if (pages.chunk_count == 0) pages.first_chunk = std::min(count, kFirstChunkMax);
}

void odb_pages_free(odb_object_pages& pages) {
  for (uint32_t i = 0; i < pages.chunk_count; ++i) {
    odb_release(pages.chunks[i], std::size_t{chunk_size(pages, i)} * sizeof(odb_object_page));
  }
  odb_release(pages.chunks, std::size_t{pages.chunk_slots} * sizeof(void*));
  odb_table_release(pages.blocks);
  pages = odb_object_pages{};
}

}  // namespace odb
