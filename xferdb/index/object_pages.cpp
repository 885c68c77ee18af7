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
// A page goes into its type's directory when its block is below twice the
// type's pages and this many more.
constexpr uint32_t kDirectorySlack = 64;

odb_id_directory* directory_of(odb_object_pages& pages, uint32_t object_type) {
  return odb_word_map_find(pages.directories, object_type);
}

odb_id_directory& make_directory(odb_object_pages& pages, uint32_t object_type) {
  return odb_word_map_make(pages.directories, object_type, odb_id_directory{});
}

// Room in the directory for block; the directory's new places are empty.
void reserve_block(odb_id_directory& directory, uint32_t block) {
  odb_array<uint32_t>& places = directory.pages_by_block;
  if (block < places.capacity) return;
  odb_array_reserve(places, block + 1 - places.size);
}

odb_object_slot* remember(odb_object_pages& pages, uint32_t object_type, uint32_t object_id,
                          uint32_t page) {
  pages.last_type = object_type;
  pages.last_block = object_id / ODB_PAGE_IDS;
  pages.last_page = odb_page_at(pages, page);
  return &pages.last_page->slots[object_id % ODB_PAGE_IDS];
}

}  // namespace

odb_object_slot* odb_find_page_slot(odb_object_pages& pages, uint32_t object_type,
                                    uint32_t object_id) {
  const uint32_t block = object_id / ODB_PAGE_IDS;
  if (const odb_id_directory* directory = directory_of(pages, object_type)) {
    const odb_array<uint32_t>& places = directory->pages_by_block;
    if (block < places.size && places.data[block] != 0) {
      return remember(pages, object_type, object_id, places.data[block] - 1);
    }
  }
  if (pages.blocks.count == 0) return nullptr;
  const odb_block_slot* slot = odb_table_find(pages.blocks, odb_block_probe(object_type, block));
  if (slot == nullptr) return nullptr;
  return remember(pages, object_type, object_id, slot->value - 1);
}

void odb_pages_reserve(odb_object_pages& pages, uint32_t object_type, uint32_t object_id) {
  if (odb_find_object_slot(pages, object_type, object_id) != nullptr) return;
  odb_chunked_reserve(pages.store);
  odb_id_directory& directory = make_directory(pages, object_type);
  const uint32_t block = object_id / ODB_PAGE_IDS;
  if (block < directory.pages_by_block.capacity) return;
  if (uint64_t{block} < uint64_t{directory.pages} * 2 + kDirectorySlack) {
    reserve_block(directory, block);
  } else {
    odb_table_reserve(pages.blocks);
  }
}

odb_object_slot& odb_make_object_slot(odb_object_pages& pages, uint32_t object_type,
                                      uint32_t object_id) {
  if (odb_object_slot* slot = odb_find_object_slot(pages, object_type, object_id)) return *slot;
  // Pages are zero-filled when their chunk is made: a new page has no
  // records in any slot. The same test as odb_pages_reserve's places it.
  const uint32_t page = odb_chunked_add(pages.store);
  const uint32_t block = object_id / ODB_PAGE_IDS;
  odb_id_directory& directory = *directory_of(pages, object_type);
  ++directory.pages;
  odb_array<uint32_t>& places = directory.pages_by_block;
  if (block < places.capacity) {
    places.data[block] = page + 1;
    places.size = std::max(places.size, block + 1);
  } else {
    odb_table_insert(pages.blocks, odb_block_slot{object_type, block, page + 1});
  }
  return *remember(pages, object_type, object_id, page);
}

void odb_pages_presize(odb_object_pages& pages, uint32_t count) {
  // Only the first chunk can take the estimate; pages made already keep
  // their places.
  odb_chunked_expect(pages.store, count, kFirstChunkMax);
}

void odb_pages_presize_type(odb_object_pages& pages, uint32_t object_type, uint32_t count) {
  reserve_block(make_directory(pages, object_type), count);
}

void odb_pages_free(odb_object_pages& pages) {
  odb_chunked_free(pages.store);
  for (uint32_t i = 0; i < pages.directories.elements.size; ++i) {
    odb_array_release(pages.directories.elements.data[i].pages_by_block);
  }
  odb_word_map_release(pages.directories);
  odb_table_release(pages.blocks);
  pages = odb_object_pages{};
}

}  // namespace odb
