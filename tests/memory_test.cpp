// SPDX-License-Identifier: MIT
// Zero-filled blocks of ODB_MAPPED_BLOCK bytes or more are mapped apart from
// the C heap and given back with their size: the index's large chunks and the
// lookup tables' large blocks take that path. Here blocks on both sides of
// the size are whole, zero and apart from each other, and an index and tables
// large enough to use such blocks hold every entry through their growth and
// give every block back (a block given back the wrong way fails the heap's
// own checks, and the sanitizers').
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "test_support.h"
#include "xferdb/core/memory.h"
#include "xferdb/index/object_pages.h"
#include "xferdb/index/record_index.h"
#include "xferdb/store/database.h"
#include "xferdb/store/record_store.h"

using namespace odb_test;

namespace {

TEST(Memory, ZeroedBlocksOnBothSidesOfTheMappedSizeAreWholeZeroAndApart) {
  constexpr std::size_t kMapped = odb::ODB_MAPPED_BLOCK < (std::size_t{64} << 20)
                                      ? odb::ODB_MAPPED_BLOCK
                                      : std::size_t{2} << 20;  // no mapped size: heap blocks alike
  const std::size_t sizes[] = {1, 4096, kMapped - 1, kMapped, kMapped + 1, 2 * kMapped + 4095,
                               3 * kMapped + 5};
  std::vector<uint8_t> expected(sizes[std::size(sizes) - 1]);
  std::vector<uint8_t*> blocks;
  for (const std::size_t size : sizes) {
    auto* block = static_cast<uint8_t*>(odb::odb_alloc_zeroed(size));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(std::memcmp(block, expected.data(), size), 0) << "block of " << size << " bytes";
    blocks.push_back(block);
  }
  // Each filled whole with its own byte: none reaches into another.
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::memset(blocks[b], static_cast<int>(b + 1), sizes[b]);
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::memset(expected.data(), static_cast<int>(b + 1), sizes[b]);
    ASSERT_EQ(std::memcmp(blocks[b], expected.data(), sizes[b]), 0) << "block of " << sizes[b] << " bytes";
    odb::odb_release(blocks[b], sizes[b]);
  }
  odb::odb_release(nullptr, kMapped);
  odb::odb_release(nullptr, 1);
}

// Every element of a chunked array has one place, whatever size the first
// chunk was given: places run through each chunk in order, and chunk after
// chunk, with the sizes the layout gives.
TEST(Memory, EveryElementOfAChunkedArrayHasOnePlace) {
  using layout = odb::odb_index_layout;
  const uint32_t firsts[] = {0, 1, 63, 64, 1000, layout::kLastSize + 5};
  for (const uint32_t first : firsts) {
    SCOPED_TRACE("first chunk of " + std::to_string(first));
    const uint32_t elements = first + layout::kGrowingCapacity + 2 * layout::kLastSize + 3;
    odb::odb_chunk_place expected{0, 0, layout::chunk_size(first, 0)};
    for (uint32_t n = 0; n < elements; ++n) {
      const odb::odb_chunk_place place = layout::place_of(first, n);
      ASSERT_EQ(place.chunk, expected.chunk) << "element " << n;
      ASSERT_EQ(place.at, expected.at) << "element " << n;
      ASSERT_EQ(place.size, expected.size) << "element " << n;
      if (++expected.at == expected.size) {
        ++expected.chunk;
        expected.at = 0;
        expected.size = layout::chunk_size(first, expected.chunk);
      }
    }
  }
}

// Past the growing chunks, to several chunks of the last size: the chunks of
// 2 MiB and more are mapped blocks. An index that expected some number of
// entries takes them in its first chunk, and the rest in the growing chunks
// after it, whether the expectation was short or long.
TEST(Memory, AnIndexOfMappedChunksHoldsEveryEntry) {
  constexpr uint32_t kEntries = odb::ODB_INDEX_GROWING_CAPACITY + 2 * odb::ODB_INDEX_LAST_CHUNK_SIZE + 77;
  struct shape {
    uint32_t expected;
    uint32_t first_chunk;
    uint32_t chunks;
  };
  const shape shapes[] = {
      {0, 0, odb::ODB_INDEX_GROWING_CHUNKS + 3},
      {1000, 1000, 1 + odb::ODB_INDEX_GROWING_CHUNKS + 2},
      {kEntries - 10, kEntries - 10, 2},
      {kEntries + 10, kEntries + 10, 1},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE("expecting " + std::to_string(s.expected));
    odb::odb_record_index index{};
    odb::odb_index_expect(index, s.expected);
    for (uint32_t i = 0; i < kEntries; ++i) {
      odb::odb_index_reserve(index);
      odb::odb_record_entry entry{};
      entry.object_id = i * 7 + 1;
      entry.data_size = ~i;
      odb::odb_index_add(index, entry);
    }
    ASSERT_EQ(index.count, kEntries);
    EXPECT_EQ(index.first_chunk, s.first_chunk);
    EXPECT_EQ(index.chunk_count, s.chunks);
    for (uint32_t i = 0; i < kEntries; ++i) {
      const odb::odb_record_entry* entry = odb::odb_index_at(index, i);
      ASSERT_EQ(entry->sequence, i);
      ASSERT_EQ(entry->object_id, i * 7 + 1) << "entry " << i;
      ASSERT_EQ(entry->data_size, ~i) << "entry " << i;
      ASSERT_EQ(entry->lost, 0u) << "entry " << i;
    }
    odb::odb_index_free(index);
    EXPECT_EQ(index.count, 0u);
    EXPECT_EQ(index.chunks, nullptr);
  }
}

// An open sizes the object pages and the type's objects at once past the
// mapped size; objects made afterwards grow both again: the type's objects
// from one mapped block to a larger one, the pages by further chunks. Every
// object is found before and after, and the close gives every block back.
TEST(Memory, LookupTablesGrowFromMappedBlocksAndFindEveryObject) {
  constexpr uint32_t kLoaded = 600000;
  constexpr uint32_t kMade = 80000;
  bytes file = new_file_header();
  const bytes first = record(4, 1, 0xFFFFFFFF, {});
  file.reserve(file.size() + std::size_t{kLoaded} * first.size());
  for (uint32_t id = 1; id <= kLoaded; ++id) {
    const bytes r = record(4, id, 0xFFFFFFFF, {});
    file.insert(file.end(), r.begin(), r.end());
  }
  scratch_dir dir;
  const std::string path = dir.file("large-tables.xdb");
  write_file(path, file);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  const odb::odb_type_group& type = db->lookup.types.elements.data[0];
  const uint32_t loaded_capacity = type.objects.capacity;
  ASSERT_GE(std::size_t{loaded_capacity} * sizeof(uint32_t), std::size_t{2} << 20);
  ASSERT_GE(std::size_t{db->lookup.objects.store.first_chunk} * sizeof(odb::odb_object_page),
            std::size_t{2} << 20);
  const uint32_t loaded_chunks = db->lookup.objects.store.chunk_count;
  for (uint32_t i = 0; i < kMade; ++i) {
    uint32_t id = 0;
    odb_object_ctx* context = nullptr;
    ASSERT_EQ(ODB_obj_new(db, 4, &id, &context), ODB_OK);
    ASSERT_EQ(id, kLoaded + 1 + i);
    ASSERT_EQ(ODB_obj_close_ctx(context), ODB_OK);
  }
  ASSERT_GT(db->lookup.types.elements.data[0].objects.capacity, loaded_capacity);
  ASSERT_GT(db->lookup.objects.store.chunk_count, loaded_chunks);
  for (uint32_t id = 1; id <= kLoaded + kMade; ++id) {
    const odb::odb_record_entry* entry = odb::odb_find_first(db, odb::odb_record_key{4, id, 0xFFFFFFFF});
    ASSERT_NE(entry, nullptr) << "object " << id;
    ASSERT_EQ(entry->object_id, id);
  }
  EXPECT_EQ(odb::odb_find_first(db, odb::odb_record_key{4, kLoaded + kMade + 1, 0xFFFFFFFF}), nullptr);
  ASSERT_EQ(db.close(), ODB_OK);
}

// One object with so many records that the block of its record numbers grows
// past the mapped size and then again, from one mapped block to the next;
// its keys fill a key table of mapped blocks too.
TEST(Memory, AnObjectsRecordsGrowFromMappedBlocksAndAreAllFound) {
  constexpr uint32_t kAttributes = 800000;
  bytes file = new_file_header();
  file.reserve(file.size() + (kAttributes + 1) * 22);
  auto add = [&](const bytes& r) { file.insert(file.end(), r.begin(), r.end()); };
  add(record(9, 5, 0xFFFFFFFF, {}));
  for (uint32_t a = 1; a <= kAttributes; ++a) add(record(9, 5, a, {}));
  scratch_dir dir;
  const std::string path = dir.file("large-object.xdb");
  write_file(path, file);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  ASSERT_EQ(db->records.count, kAttributes + 1);
  for (uint32_t a = 1; a <= kAttributes; a += 997) {
    const odb::odb_record_entry* entry = odb::odb_find_first(db, odb::odb_record_key{9, 5, a});
    ASSERT_NE(entry, nullptr) << "attribute " << a;
    ASSERT_EQ(entry->attribute_id, a);
    ASSERT_EQ(entry->sequence, a);
  }
  EXPECT_EQ(odb::odb_find_first(db, odb::odb_record_key{9, 5, kAttributes + 1}), nullptr);
  ASSERT_EQ(db.close(), ODB_OK);
}

}  // namespace

// Object slots by id: the pages of dense ids go into their type's directory,
// those of ids far apart into the table of pages, and a dense run that
// begins away from 0 (at block 100) goes to the directory from its 38th page
// on, once its block is below twice the type's pages and 64.
// Every id made has one slot of its own, found again wherever its page went,
// and no id that was not made is found on a page that does not exist.
TEST(Memory, ObjectSlotsOfDenseAndScatteredIdsAreEachFoundOnce) {
  struct made_id {
    uint32_t type;
    uint32_t id;
  };
  std::vector<made_id> ids;
  for (uint32_t id = 1; id <= 5000; ++id) ids.push_back({1, id});
  std::mt19937 rng(29);
  for (int i = 0; i < 3000; ++i) ids.push_back({2, static_cast<uint32_t>(rng())});
  for (uint32_t id = 1600; id < 21600; ++id) ids.push_back({3, id});
  ids.push_back({1, 0xFFFFFFFFu});
  ids.push_back({4, 0});

  odb::odb_object_pages pages{};
  std::map<std::pair<uint32_t, uint32_t>, odb::odb_object_slot*> slots;
  for (const made_id& m : ids) {
    odb::odb_pages_reserve(pages, m.type, m.id);
    odb::odb_object_slot& slot = odb::odb_make_object_slot(pages, m.type, m.id);
    const auto [at, fresh] = slots.emplace(std::make_pair(m.type, m.id), &slot);
    if (fresh) {
      ASSERT_EQ(slot.records, 0u) << "a new slot is empty";
      slot.records = m.id ^ (m.type << 28) | 1;  // marks the slot as this id's
    } else {
      ASSERT_EQ(at->second, &slot) << "a second make gives the same slot";
    }
  }
  // In the table: type 2's 3000 pages, type 3's first 37, and the page of
  // id 0xFFFFFFFF.
  EXPECT_EQ(pages.blocks.count, 3000u + 37u + 1u);
  for (const auto& [key, slot] : slots) {
    pages.last_page = nullptr;
    pages.directories.last = odb::odb_word_slot{};
    ASSERT_EQ(odb::odb_find_object_slot(pages, key.first, key.second), slot)
        << "type " << key.first << ", id " << key.second;
    ASSERT_EQ(slot->records, key.second ^ (key.first << 28) | 1);
  }
  EXPECT_EQ(odb::odb_find_object_slot(pages, 1, 16 * 400000), nullptr);
  EXPECT_EQ(odb::odb_find_object_slot(pages, 5, 1), nullptr);
  EXPECT_EQ(odb::odb_find_object_slot(pages, 3, 16), nullptr);
  odb::odb_pages_free(pages);
  EXPECT_EQ(pages.store.chunks, nullptr);
}
