// SPDX-License-Identifier: MIT
// The record store: the match rule of lookup keys, finding from a start
// entry, writing into free slots or at the end of the file, deleting, and the
// index kept in step with the file. Records with a header_size other than 22,
// appends near the 2^31 - 1 bound, read-only handles and a failed index
// growth are here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "xferdb/core/call_frame.h"
#include "xferdb/objects/object_context.h"
#include "xferdb/store/database.h"
#include "xferdb/store/database_io.h"
#include "xferdb/store/record_store.h"

using namespace odb_test;
using odb::odb_record_entry;
using odb::odb_record_key;

namespace {

constexpr uint32_t OBJ = ODB_ATTR_OBJECT;

// Runs a step of the library's internals and returns the code it raised, or
// ODB_OK.
template <class F>
uint32_t guarded(F&& f) {
  return odb::odb_guarded(std::forward<F>(f));
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes pattern(std::size_t n, uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  return b;
}

// The entry of the record at this file offset, or null.
odb_record_entry* entry_at(odb_database* db, int32_t record_offset) {
  for (odb_record_entry* e = odb::odb_index_head(db->records); e != nullptr;
       e = odb::odb_index_next(db->records, *e)) {
    if (e->record_offset == record_offset) return e;
  }
  return nullptr;
}

// The length of the file once the handle's buffered writes have reached it.
int64_t flushed_length(odb_database* db, const std::string& path) {
  EXPECT_TRUE(db->stream.flush());
  return file_size(path);
}

bytes flushed_image(odb_database* db, const std::string& path) {
  EXPECT_TRUE(db->stream.flush());
  return read_file(path);
}

// The header a deletion leaves: the deleted bit, a zero key, the record's own
// header_size and data_size.
bytes deleted_header(uint32_t data_size, uint16_t header_size = 22, uint16_t flags = 1) {
  return record_header(0, 0, 0, data_size, flags, header_size);
}

void overwrite(bytes& image, std::size_t offset, const bytes& part) {
  ASSERT_LE(offset + part.size(), image.size());
  std::copy(part.begin(), part.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

void zero(bytes& image, std::size_t offset, std::size_t count) {
  overwrite(image, offset, bytes(count, 0));
}

bool is_deleted(const odb_record_entry& e) { return (e.flags & 1) != 0; }

// A file image and the record offset of each record in it.
struct image_builder {
  bytes image = new_file_header();
  std::vector<int32_t> offsets;
  int32_t add(const bytes& raw) {
    const int32_t at = static_cast<int32_t>(image.size());
    image.insert(image.end(), raw.begin(), raw.end());
    offsets.push_back(at);
    return at;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Lookup keys.

TEST(RecordKey, MatchRuleAndFindFromEveryStart) {
  image_builder file;
  file.add(record(5, 1, OBJ, {}));                             // 0
  file.add(record(5, 1, 7, text("ab")));                       // 1
  file.add(record(5, 2, OBJ, {}));                             // 2
  file.add(record(6, 1, OBJ, {}));                             // 3
  file.add(record(0, 0, 0, bytes(2, 0), 0x0001));              // 4 deleted, zero key
  file.add(record(0, 3, OBJ, {}));                             // 5
  file.add(record(0, 3, 9, text("x")));                        // 6
  file.add(record(5, 1, 7, text("zz"), 0x0001));               // 7 deleted, key kept
  file.add(record(0, 0, 0, {}, 0x0003));                       // 8 deleted, other bit set
  file.add(record(5, 2, 7, text("q"), 0x0002));                // 9 live, bit 1 only
  file.add(record(0, 0, 0, text("live")));                     // 10 live, all-zero key
  scratch_dir dir;
  const std::string path = dir.file("keys.xdb");
  write_file(path, file.image);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);

  struct key_case {
    odb_record_key key;
    std::vector<int> expected;  // records, in list order (nearest the end first)
  };
  const key_case cases[] = {
      {{5, 0, 0}, {9, 2, 1, 0}},
      {{5, 1, 0}, {1, 0}},
      {{5, 2, 0}, {9, 2}},
      {{5, 0, OBJ}, {2, 0}},
      {{5, 1, OBJ}, {0}},
      {{5, 1, 7}, {1}},
      {{5, 0, 7}, {9, 1}},
      {{5, 1, 8}, {}},
      {{5, 3, 0}, {}},
      {{6, 0, 0}, {3}},
      {{6, 1, 7}, {}},
      {{7, 0, 0}, {}},
      {{1, 0, 0}, {}},
      {{0, 0, 0}, {10, 6, 5}},
      {{0, 3, 0}, {6, 5}},
      {{0, 0, OBJ}, {5}},
      {{0, 0, 9}, {6}},
      {{0, 1, 0}, {}},
  };
  const std::vector<odb_record_entry> list = index_entries(db);
  ASSERT_EQ(list.size(), file.offsets.size());

  for (const key_case& c : cases) {
    SCOPED_TRACE("key type " + std::to_string(c.key.object_type) + " id " +
                 std::to_string(c.key.object_id) + " attribute " +
                 std::to_string(c.key.attribute_id));
    std::vector<int32_t> expected;
    for (int r : c.expected) expected.push_back(file.offsets[static_cast<std::size_t>(r)]);

    // The walk from the head, on from each found entry's successor.
    std::vector<int32_t> found;
    for (odb_record_entry* e = odb::odb_find_first(db, c.key); e != nullptr;
         e = odb::odb_find_next(db, *e, c.key)) {
      found.push_back(e->record_offset);
      ASSERT_LE(found.size(), list.size()) << "the walk does not end";
    }
    EXPECT_EQ(found, expected);

    // The match rule agrees with the walk for every entry.
    for (odb_record_entry* e = odb::odb_index_head(db->records); e != nullptr;
         e = odb::odb_index_next(db->records, *e)) {
      const bool listed =
          std::find(expected.begin(), expected.end(), e->record_offset) != expected.end();
      EXPECT_EQ(odb::odb_record_matches(*e, c.key), listed) << describe(*e);
    }

    // From any start entry, the start itself is tested first, then the entries
    // after it in list order.
    for (odb_record_entry* start = odb::odb_index_head(db->records); start != nullptr;
         start = odb::odb_index_next(db->records, *start)) {
      int32_t want = -1;
      for (int32_t offset : expected) {
        if (offset <= start->record_offset) {
          want = offset;
          break;
        }
      }
      odb_record_entry* got = odb::odb_find_record(db, start, c.key);
      if (want < 0) {
        EXPECT_EQ(got, nullptr) << "from " << describe(*start);
      } else {
        ASSERT_NE(got, nullptr) << "from " << describe(*start);
        EXPECT_EQ(got->record_offset, want) << "from " << describe(*start);
        EXPECT_EQ(got, entry_at(db, want));
      }
    }
    EXPECT_EQ(odb::odb_find_record(db, nullptr, c.key), nullptr);
  }
}

TEST(RecordKey, NothingIsFoundInAnEmptyIndex) {
  scratch_dir dir;
  handle db;
  ASSERT_EQ(db.open(dir.file("empty.xdb"), ODB_INIT_CREATE), ODB_OK);
  for (const odb_record_key key : {odb_record_key{0, 0, 0}, odb_record_key{1, 0, OBJ}}) {
    EXPECT_EQ(odb::odb_find_first(db, key), nullptr);
    EXPECT_EQ(odb::odb_find_record(db, nullptr, key), nullptr);
  }
}

// A run of entries comes as one pointer exactly when one chunk holds it:
// around every chunk's first entry, the growing chunks and the last size.
TEST(RecordIndex, ARunOfEntriesIsGivenOnlyWhenOneChunkHoldsIt) {
  odb::odb_record_index index{};
  const uint32_t total = odb::ODB_INDEX_GROWING_CAPACITY + 2 * odb::ODB_INDEX_LAST_CHUNK_SIZE + 16;
  for (uint32_t i = 0; i < total; ++i) {
    odb::odb_index_reserve(index);
    odb::odb_index_add(index, odb_record_entry{});
  }
  // Where each chunk begins, from the sizes: 64, doubling up to 131072, then 131072.
  std::vector<uint32_t> starts;
  uint32_t size = 64;
  for (uint32_t start = 0; start < total; start += size) {
    starts.push_back(start);
    if (start > 0 && size < odb::ODB_INDEX_LAST_CHUNK_SIZE) size *= 2;
  }
  auto chunk_of = [&](uint32_t sequence) {
    return std::upper_bound(starts.begin(), starts.end(), sequence) - starts.begin();
  };
  int together = 0;
  int apart = 0;
  for (const uint32_t start : starts) {
    for (uint32_t from = start >= 9 ? start - 9 : 0; from <= start + 1; ++from) {
      for (uint32_t count = 1; count <= 9 && from + count <= total; ++count) {
        const odb_record_entry* run = odb::odb_index_run(index, from, count);
        if (chunk_of(from) == chunk_of(from + count - 1)) {
          ++together;
          ASSERT_EQ(run, odb::odb_index_at(index, from)) << from << " + " << count;
          for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(run[i].sequence, from + i);
        } else {
          ++apart;
          ASSERT_EQ(run, nullptr) << from << " + " << count;
        }
      }
    }
  }
  EXPECT_GT(together, 0);
  EXPECT_GT(apart, 0);
  odb::odb_index_free(index);
}

// ---------------------------------------------------------------------------
// Writing records.

TEST(RecordStoreWrite, WithoutDataTheRecordIsEmptyWhateverTheSize) {
  const uint8_t some[4] = {1, 2, 3, 4};
  struct write_case {
    const char* name;
    const void* data;
    uint32_t size;
  };
  const write_case cases[] = {
      {"no data, size 0", nullptr, 0},
      {"no data, size 17", nullptr, 17},
      {"no data, size 0xFFFFFFFF", nullptr, 0xFFFFFFFFu},
      {"data, size 0", some, 0},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string path = dir.file("empty-record.xdb");
    handle db;
    ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
    odb_record_entry* entry = nullptr;
    ASSERT_EQ(guarded([&] { entry = odb::odb_write_record(db, 3, 4, 5, c.data, c.size); }),
              ODB_OK);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->data_size, 0u);
    EXPECT_EQ(entry->record_offset, 148);
    EXPECT_EQ(odb::odb_data_offset(*entry), 170);
    expect_index_matches_file(db, path);
    ASSERT_EQ(db.close(), ODB_OK);
    EXPECT_EQ(read_file(path), concat({new_file_header(), record(3, 4, 5, {})}));
  }
}

// Appends of every size from 0 to 70 bytes and a few larger ones, back to
// back: small records reach the stream as one write with their header, larger
// ones as two; the file holds exactly each header and value, nothing more.
TEST(RecordStoreWrite, AppendsOfEverySizeAroundTheJoinedWriteAreExact) {
  scratch_dir dir;
  const std::string path = dir.file("appends.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  std::vector<uint32_t> sizes;
  for (uint32_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (uint32_t n : {127u, 128u, 4000u, 5000u}) sizes.push_back(n);
  bytes expected = new_file_header();
  uint32_t attribute = 1;
  for (uint32_t n : sizes) {
    const bytes value = pattern(n, static_cast<uint8_t>(n));
    odb_record_entry* entry = nullptr;
    ASSERT_EQ(guarded([&] {
                entry = odb::odb_write_record(db, 9, 2, attribute, value.data(), n);
              }),
              ODB_OK);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->record_offset, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(entry->data_size, n);
    const bytes raw = record(9, 2, attribute, value);
    expected.insert(expected.end(), raw.begin(), raw.end());
    ++attribute;
  }
  expect_index_matches_file(db, path);
  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(read_file(path), expected);
}

// The object record of type 2, id 1 in a new file: bytes 148 to 169, whether
// the record store writes it or ODB_obj_new chooses the id.
TEST(RecordStoreWrite, ObjectRecordOfTypeTwoIdOne) {
  const bytes literal = {0xFB, 0x5B, 0x16, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
                         0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  for (const bool through_new : {false, true}) {
    SCOPED_TRACE(through_new ? "ODB_obj_new" : "odb_write_record");
    scratch_dir dir;
    const std::string path = dir.file("object.xdb");
    handle db;
    ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
    if (through_new) {
      uint32_t id = 0;
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_new(db, 2, &id, &ctx), ODB_OK);
      EXPECT_EQ(id, 1u);
      ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    } else {
      ASSERT_EQ(guarded([&] { odb::odb_write_record(db, 2, 1, OBJ, nullptr, 0); }), ODB_OK);
    }
    ASSERT_EQ(db.close(), ODB_OK);
    const bytes content = read_file(path);
    ASSERT_EQ(content.size(), 170u);
    EXPECT_EQ(bytes(content.begin() + 148, content.end()), literal);
  }
}

TEST(RecordStoreDelete, ThreeByteRecordBecomesAFreeSlot) {
  scratch_dir dir;
  const std::string path = dir.file("deleted.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  odb_record_entry* entry = nullptr;
  ASSERT_EQ(guarded([&] { entry = odb::odb_write_record(db, 2, 1, 9, "ABC", 3); }), ODB_OK);
  expect_index_matches_file(db, path);
  ASSERT_EQ(flushed_length(db, path), 173);

  ASSERT_EQ(guarded([&] { odb::odb_delete_record(db, entry); }), ODB_OK);
  EXPECT_EQ(entry->flags, 1u);
  EXPECT_EQ(entry->object_type, 0u);
  EXPECT_EQ(entry->object_id, 0u);
  EXPECT_EQ(entry->attribute_id, 0u);
  EXPECT_EQ(entry->data_size, 3u);
  EXPECT_EQ(entry->record_offset, 148);
  EXPECT_EQ(odb::odb_data_offset(*entry), 170);
  EXPECT_EQ(index_entries(db).size(), 1u);
  expect_index_matches_file(db, path);
  ASSERT_EQ(db.close(), ODB_OK);

  bytes deleted = {0xFB, 0x5B, 0x16, 0x00, 0x01, 0x00};
  deleted.insert(deleted.end(), 12, 0x00);
  deleted.insert(deleted.end(), {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(read_file(path), concat({new_file_header(), deleted}));

  // The reopened index holds it as a deleted record.
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  const std::vector<odb_record_entry> list = index_entries(db);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].flags, 1u);
  EXPECT_EQ(list[0].data_size, 3u);
}

TEST(RecordStoreDelete, KeepsTheOtherFlagBitsAndReuseClearsThemAll) {
  image_builder file;
  const int32_t first = file.add(record(2, 1, OBJ, {}));
  const int32_t flagged = file.add(record(2, 1, 4, text("wxyz"), 0x8006));
  scratch_dir dir;
  const std::string path = dir.file("flags.xdb");
  write_file(path, file.image);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  odb_record_entry* entry = entry_at(db, flagged);
  ASSERT_NE(entry, nullptr);

  ASSERT_EQ(guarded([&] { odb::odb_delete_record(db, entry); }), ODB_OK);
  EXPECT_EQ(entry->flags, 0x8007u);
  bytes expected = file.image;
  overwrite(expected, static_cast<std::size_t>(flagged), deleted_header(4, 22, 0x8007));
  zero(expected, static_cast<std::size_t>(flagged) + 22, 4);
  EXPECT_EQ(flushed_image(db, path), expected);
  expect_index_matches_file(db, path);

  odb_record_entry* reused = nullptr;
  ASSERT_EQ(guarded([&] { reused = odb::odb_write_record(db, 3, 3, 3, "1234", 4); }), ODB_OK);
  EXPECT_EQ(reused, entry);
  EXPECT_EQ(entry->flags, 0u);
  overwrite(expected, static_cast<std::size_t>(flagged), record(3, 3, 3, text("1234")));
  EXPECT_EQ(flushed_image(db, path), expected);
  expect_index_matches_file(db, path);
  EXPECT_NE(entry_at(db, first), nullptr);
}

// The zero fill covers exactly the record's data, also when the data is
// larger than any block the fill may be written in.
TEST(RecordStoreDelete, ZeroFillCoversTheWholeDataAndNothingElse) {
  for (const uint32_t size : {1u, 4095u, 4096u, 4097u, 10000u, 70000u, 140001u}) {
    SCOPED_TRACE("data size " + std::to_string(size));
    image_builder file;
    file.add(record(1, 1, 1, pattern(5, 0x10)));
    const int32_t middle = file.add(record(1, 1, 2, pattern(size, 0x20)));
    file.add(record(1, 1, 3, pattern(5, 0x30)));
    scratch_dir dir;
    const std::string path = dir.file("zeros.xdb");
    write_file(path, file.image);
    handle db;
    ASSERT_EQ(db.open(path, 0), ODB_OK);
    ASSERT_EQ(guarded([&] { odb::odb_delete_record(db, entry_at(db, middle)); }), ODB_OK);
    expect_index_matches_file(db, path);
    ASSERT_EQ(db.close(), ODB_OK);

    bytes expected = file.image;
    overwrite(expected, static_cast<std::size_t>(middle), deleted_header(size));
    zero(expected, static_cast<std::size_t>(middle) + 22, size);
    EXPECT_TRUE(read_file(path) == expected);
  }
}

TEST(RecordStoreDelete, NoEntryAndZeroCountWriteNothing) {
  image_builder file;
  const int32_t at = file.add(record(1, 2, 3, text("abcdefgh")));
  scratch_dir dir;
  const std::string path = dir.file("nothing.xdb");
  write_file(path, file.image);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  const std::vector<odb_record_entry> before = index_entries(db);

  EXPECT_EQ(guarded([&] { odb::odb_delete_record(db, nullptr); }), ODB_OK);
  EXPECT_EQ(guarded([&] {
              odb::odb_seek_to_write(db, at + 22);
              odb::odb_write_zeros(db, 0);
            }),
            ODB_OK);
  expect_same_index(index_entries(db), before);
  EXPECT_EQ(flushed_image(db, path), file.image);

  // A count of 3 at data byte 2 zeroes bytes 2 to 4 alone.
  EXPECT_EQ(guarded([&] {
              odb::odb_seek_to_write(db, at + 24);
              odb::odb_write_zeros(db, 3);
            }),
            ODB_OK);
  bytes expected = file.image;
  zero(expected, static_cast<std::size_t>(at) + 24, 3);
  EXPECT_EQ(flushed_image(db, path), expected);
}

// Free slots: only one of exactly the same data size is reused, nearest the
// end of the file first, with its entry and offsets; anything else is
// appended with a new entry at the head.
TEST(RecordStoreWrite, FreeSlotReuseAndAppend) {
  scratch_dir dir;
  const std::string path = dir.file("slots.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  odb_record_entry* x0 = nullptr;
  odb_record_entry* x1 = nullptr;
  odb_record_entry* x2 = nullptr;
  ASSERT_EQ(guarded([&] {
              x0 = odb::odb_write_record(db, 1, 1, 1, "aaaaa", 5);
              x1 = odb::odb_write_record(db, 1, 1, 2, "bbbbb", 5);
              x2 = odb::odb_write_record(db, 1, 1, 3, "cccccc", 6);
              odb::odb_write_record(db, 1, 1, OBJ, nullptr, 0);
            }),
            ODB_OK);
  ASSERT_EQ(x0->record_offset, 148);
  ASSERT_EQ(x1->record_offset, 175);
  ASSERT_EQ(x2->record_offset, 202);
  ASSERT_EQ(guarded([&] {
              odb::odb_delete_record(db, x0);
              odb::odb_delete_record(db, x1);
            }),
            ODB_OK);
  expect_index_matches_file(db, path);
  const int64_t length = flushed_length(db, path);
  ASSERT_EQ(length, 252);

  struct write_step {
    const char* name;
    uint32_t attribute_id;
    std::string data;
    int32_t expected_offset;  // record offset of the record written
    bool appended;
  };
  // 148: x0 (5, free)  175: x1 (5, free)  202: x2 (6, live)  230: object record;
  // the file ends at 252.
  const write_step steps[] = {
      {"size 5 takes the free slot nearer the end", 10, "11111", 175, false},
      {"the next size 5 takes the other one", 11, "22222", 148, false},
      {"no free slot of size 5 is left: appended", 12, "33333", 252, true},
      {"size 6 is appended while a size-6 record is live", 13, "444444", 279, true},
  };
  int64_t expected_length = length;
  for (const write_step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::vector<odb_record_entry> before = index_entries(db);
    odb_record_entry* head_before = odb::odb_index_head(db->records);
    const int32_t old_data_offset =
        s.appended ? 0 : static_cast<int32_t>(odb::odb_data_offset(*entry_at(db, s.expected_offset)));
    odb_record_entry* slot = s.appended ? nullptr : entry_at(db, s.expected_offset);
    odb_record_entry* written = nullptr;
    ASSERT_EQ(guarded([&] {
                written = odb::odb_write_record(db, 7, 8, s.attribute_id, s.data.data(),
                                                static_cast<uint32_t>(s.data.size()));
              }),
              ODB_OK);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->record_offset, s.expected_offset);
    EXPECT_EQ(odb::odb_data_offset(*written), s.expected_offset + 22);
    EXPECT_EQ(written->flags, 0u);
    EXPECT_EQ(written->object_type, 7u);
    EXPECT_EQ(written->attribute_id, s.attribute_id);
    if (s.appended) {
      // At the old end of the file.
      EXPECT_EQ(written->record_offset, expected_length);
      expected_length += 22 + static_cast<int64_t>(s.data.size());
      EXPECT_EQ(odb::odb_index_head(db->records), written);
      EXPECT_EQ(odb::odb_index_next(db->records, *written), head_before);
      EXPECT_EQ(index_entries(db).size(), before.size() + 1);
    } else {
      EXPECT_EQ(written, slot);
      EXPECT_EQ(odb::odb_data_offset(*written), old_data_offset);
      EXPECT_EQ(index_entries(db).size(), before.size());
      EXPECT_EQ(odb::odb_index_head(db->records), head_before);
    }
    EXPECT_EQ(flushed_length(db, path), expected_length);
    expect_index_matches_file(db, path);
  }

  // A deleted record of size N is the only free slot of that size: N + 1 and
  // N - 1 are appended, N takes it whatever its key.
  odb_record_entry* five = entry_at(db, 252);
  ASSERT_EQ(guarded([&] { odb::odb_delete_record(db, five); }), ODB_OK);
  struct size_step {
    uint32_t size;
    int32_t expected_offset;
  };
  const size_step sizes[] = {{6, 307}, {4, 335}, {5, 252}};
  for (const size_step& s : sizes) {
    SCOPED_TRACE("size " + std::to_string(s.size));
    const bytes data = pattern(s.size, 0x40);
    odb_record_entry* written = nullptr;
    ASSERT_EQ(guarded([&] { written = odb::odb_write_record(db, 99, 1, 2, data.data(), s.size); }),
              ODB_OK);
    EXPECT_EQ(written->record_offset, s.expected_offset);
    expect_index_matches_file(db, path);
  }
  EXPECT_EQ(entry_at(db, 252), five);
  EXPECT_EQ(five->object_type, 99u);
  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(file_size(path), 361);
}

// An index that agrees with the file survives a reopen: the reopened index is
// the same list.
TEST(RecordStoreWrite, ReopenedIndexIsTheSameList) {
  scratch_dir dir;
  const std::string path = dir.file("reopen.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  ASSERT_EQ(guarded([&] {
              for (uint32_t i = 1; i <= 6; ++i) {
                const bytes data = pattern(i % 3, static_cast<uint8_t>(i));
                odb::odb_write_record(db, 4, i, i + 100, data.empty() ? nullptr : data.data(),
                                      static_cast<uint32_t>(data.size()));
              }
              odb::odb_delete_record(db, entry_at(db, 148));
              odb::odb_delete_record(db, odb::odb_index_head(db->records));
              odb::odb_write_record(db, 5, 5, 5, nullptr, 0);
            }),
            ODB_OK);
  expect_index_matches_file(db, path);
  const std::vector<odb_record_entry> before = index_entries(db);
  ASSERT_EQ(db.close(), ODB_OK);
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  expect_same_index(index_entries(db), before);
}

// ---------------------------------------------------------------------------
// Read-only handles and failed allocations.

TEST(RecordStoreReadOnly, EveryWriteIsRefusedBeforeAnythingChanges) {
  image_builder file;
  const int32_t live = file.add(record(2, 1, 5, text("abc")));
  const int32_t slot = file.add(record(0, 0, 0, bytes(3, 0), 0x0001));
  file.add(record(2, 1, OBJ, {}));
  scratch_dir dir;
  const std::string path = dir.file("read-only.xdb");
  write_file(path, file.image);
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_READ_ONLY), ODB_OK);
  const std::vector<odb_record_entry> before = index_entries(db);

  EXPECT_EQ(guarded([&] { odb::odb_write_record(db, 3, 3, 3, "xyz", 3); }), ODB_E_WRITE)
      << "into the free slot";
  expect_same_index(index_entries(db), before);
  EXPECT_TRUE(is_deleted(*entry_at(db, slot)));

  EXPECT_EQ(guarded([&] { odb::odb_write_record(db, 3, 3, 3, "wxyz", 4); }), ODB_E_WRITE)
      << "appended";
  EXPECT_EQ(guarded([&] { odb::odb_write_record(db, 3, 3, OBJ, nullptr, 0); }), ODB_E_WRITE)
      << "appended without data";
  expect_same_index(index_entries(db), before);

  EXPECT_EQ(guarded([&] { odb::odb_delete_record(db, entry_at(db, live)); }), ODB_E_WRITE);
  expect_same_index(index_entries(db), before);
  EXPECT_EQ(odb::odb_find_first(db, odb_record_key{2, 1, 5}), entry_at(db, live));

  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(read_file(path), file.image);
}

// An append whose index entry cannot be made leaves neither a record nor an
// entry behind. Entries are allocated in blocks, so the appends are repeated
// until several of them had to allocate.
TEST(RecordStoreNoMemory, AppendWhoseEntryCannotBeMadeWritesNothing) {
  scratch_dir dir;
  const std::string path = dir.file("no-memory.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  std::vector<uint32_t> refused_at;  // index sizes at which the append allocated
  for (uint32_t n = 0; n < 5000 && refused_at.size() < 3; ++n) {
    const std::vector<odb_record_entry> before = index_entries(db);
    const int64_t length = flushed_length(db, path);
    odb::odb_fault_plan plan = fail_nth(odb::odb_fault_kind::alloc, 1);
    const uint32_t code = run_under(
        plan, [&] { return guarded([&] { odb::odb_write_record(db, 1, n + 1, 2, "abc", 3); }); });
    if (faults_injected(plan, odb::odb_fault_kind::alloc) == 0) {
      ASSERT_EQ(code, ODB_OK) << "at " << n;
      continue;
    }
    SCOPED_TRACE("index of " + std::to_string(n) + " entries");
    refused_at.push_back(n);
    EXPECT_EQ(code, ODB_E_NO_MEMORY);
    expect_same_index(index_entries(db), before);
    EXPECT_EQ(flushed_length(db, path), length);
    expect_index_matches_file(db, path);
    // Without the fault the same append goes through.
    ASSERT_EQ(guarded([&] { odb::odb_write_record(db, 1, n + 1, 2, "abc", 3); }), ODB_OK);
    EXPECT_EQ(flushed_length(db, path), length + 25);
  }
  EXPECT_GE(refused_at.size(), 2u) << "appends never had to allocate an entry block";
  expect_index_matches_file(db, path);
}

// A deletion whose header or zero fill cannot be written reports ODB_E_WRITE,
// whichever of its writes fails, and the file can still be walked afterwards.
TEST(RecordStoreDelete, FailedWriteDuringDeletionIsReported) {
  for (const uint32_t size : {3u, 10000u, 140001u}) {
    SCOPED_TRACE("data size " + std::to_string(size));
    const auto attempt = [&](uint64_t, odb::odb_fault_plan& plan) {
      image_builder file;
      file.add(record(1, 1, OBJ, {}));
      const int32_t doomed = file.add(record(1, 1, 2, pattern(size, 0x11)));
      file.add(record(1, 1, 3, pattern(7, 0x22)));
      scratch_dir dir;
      const std::string path = dir.file("failed-delete.xdb");
      write_file(path, file.image);
      handle db;
      ASSERT_EQ(db.open(path, 0), ODB_OK);
      const uint32_t code = run_under(
          plan, [&] { return guarded([&] { odb::odb_delete_record(db, entry_at(db, doomed)); }); });
      if (faults_injected(plan, odb::odb_fault_kind::write) == 0) {
        EXPECT_EQ(code, ODB_OK);
        return;
      }
      EXPECT_EQ(code, ODB_E_WRITE);
      db.close();
      const file_walk walk = walk_records(read_file(path));
      EXPECT_TRUE(walk.complete);
      EXPECT_EQ(walk.records.size(), 3u);
    };
    // More than 99 writes: the deletion keeps writing.
    const uint64_t failures = fail_each_in_turn(odb::odb_fault_kind::write, 99, attempt);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());  // as the turns' own assertions did
    EXPECT_GE(failures, 1u);
  }
}

// ---------------------------------------------------------------------------
// Records with a header_size other than 22.

namespace {

// 148: object (3, 1)   170: (3, 1, 7) with header_size 30, 8 skipped bytes
// and 4 data bytes at 200   204: object (3, 2)   226: (3, 2, 7), 4 bytes.
struct long_header_file {
  image_builder file;
  int32_t object1, wide, object2, other;
  long_header_file() {
    object1 = file.add(record(3, 1, OBJ, {}));
    bytes wide_record = record_header(3, 1, 7, 4, 0, 30);
    wide_record.insert(wide_record.end(), 8, 0xEE);
    wide_record.insert(wide_record.end(), {0x11, 0x22, 0x33, 0x44});
    wide = file.add(wide_record);
    object2 = file.add(record(3, 2, OBJ, {}));
    other = file.add(record(3, 2, 7, {0x55, 0x66, 0x77, 0x88}));
  }
};

}  // namespace

TEST(RecordStoreHeaderSize, LongHeaderKeepsItsExtentWhenDeleted) {
  enum class route { remove_object, delete_attribute, record_store };
  struct route_case {
    const char* name;
    route how;
  };
  const route_case cases[] = {
      {"ODB_obj_remove", route::remove_object},
      {"ODB_obj_set_attribute without data", route::delete_attribute},
      {"odb_delete_record", route::record_store},
  };
  for (const route_case& c : cases) {
    SCOPED_TRACE(c.name);
    const long_header_file f;
    ASSERT_EQ(f.wide, 170);
    scratch_dir dir;
    const std::string path = dir.file("wide.xdb");
    write_file(path, f.file.image);
    handle db;
    ASSERT_EQ(db.open(path, 0), ODB_OK);
    odb_record_entry* wide = entry_at(db, f.wide);
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(wide->header_size, 30u);
    ASSERT_EQ(odb::odb_data_offset(*wide), 200);

    // Reading works before anything is deleted.
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &ctx), ODB_OK);
    uint8_t value[8] = {};
    uint32_t size = sizeof value;
    ASSERT_EQ(ODB_obj_get_attribute(ctx, 7, 0, value, &size), ODB_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(bytes(value, value + 4), bytes({0x11, 0x22, 0x33, 0x44}));

    switch (c.how) {
      case route::remove_object:
        EXPECT_EQ(ODB_obj_remove(ctx), ODB_OK);
        break;
      case route::delete_attribute:
        EXPECT_EQ(ODB_obj_set_attribute(ctx, 7, 0, nullptr, 0), ODB_OK);
        break;
      case route::record_store:
        EXPECT_EQ(guarded([&] { odb::odb_delete_record(db, wide); }), ODB_OK);
        break;
    }
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    EXPECT_EQ(wide->header_size, 30u);
    EXPECT_EQ(odb::odb_data_offset(*wide), 200);
    EXPECT_TRUE(is_deleted(*wide));

    const bytes image = flushed_image(db, path);
    ASSERT_EQ(image.size(), f.file.image.size());
    bytes expected = f.file.image;
    overwrite(expected, 170, deleted_header(4, 30));
    // The 8 bytes between the 22-byte header and the data are not part of
    // either; what they hold afterwards is not looked at.
    std::copy(image.begin() + 192, image.begin() + 200, expected.begin() + 192);
    zero(expected, 200, 4);
    if (c.how == route::remove_object) overwrite(expected, 148, deleted_header(0));
    EXPECT_EQ(image, expected);
    expect_index_matches_file(db, path);

    // The file reopens with the same extents.
    const std::vector<odb_record_entry> before = index_entries(db);
    ASSERT_EQ(db.close(), ODB_OK);
    ASSERT_EQ(db.open(path, 0), ODB_OK);
    expect_same_index(index_entries(db), before);

    // Its slot is not reused: a 4-byte record is appended. A free slot with a
    // 22-byte header (the removed object record) is.
    odb_record_entry* written = nullptr;
    ASSERT_EQ(guarded([&] { written = odb::odb_write_record(db, 8, 1, 2, "wxyz", 4); }), ODB_OK);
    EXPECT_EQ(written->record_offset, 252);
    EXPECT_TRUE(is_deleted(*entry_at(db, f.wide)));
    if (c.how == route::remove_object) {
      ASSERT_EQ(guarded([&] { written = odb::odb_write_record(db, 3, 1, OBJ, nullptr, 0); }),
                ODB_OK);
      EXPECT_EQ(written->record_offset, 148);
    }
    expect_index_matches_file(db, path);
  }
}

namespace {

// 148: object (4, 1)   170: (4, 1, 5), 4 bytes   196: (4, 1, 7) with
// header_size 10 and data_size 20, so its data (206..225) begins inside its
// own header   226: (4, 1, 6), 4 bytes   252: object (4, 2). 274 bytes.
struct short_header_file {
  image_builder file;
  int32_t object1, before, shorty, after, object2;
  explicit short_header_file(uint16_t flags = 0, uint32_t type = 4, uint32_t id = 1,
                             uint32_t attribute = 7) {
    object1 = file.add(record(4, 1, OBJ, {}));
    before = file.add(record(4, 1, 5, text("aaaa")));
    bytes raw = record_header(type, id, attribute, 20, flags, 10);
    raw.insert(raw.end(), 8, 'S');
    shorty = file.add(raw);
    after = file.add(record(4, 1, 6, text("bbbb")));
    object2 = file.add(record(4, 2, OBJ, {}));
  }
  // The 20 bytes a reader finds at the record's data offset.
  bytes value() const {
    return bytes(file.image.begin() + shorty + 10, file.image.begin() + shorty + 30);
  }
};

}  // namespace

TEST(RecordStoreHeaderSize, ShortHeaderIsReadButNeverRewritten) {
  enum class action {
    read,
    delete_attribute,
    overwrite_same_size,
    resize,
    delete_in_store,
    remove_object,
    remove_type,
  };
  struct short_case {
    const char* name;
    action what;
    uint32_t code;
    std::vector<int> deleted;  // 0 object1, 1 before, 3 after, 4 object2
  };
  const short_case cases[] = {
      {"read", action::read, ODB_OK, {}},
      {"delete the attribute", action::delete_attribute, ODB_E_BAD_RECORD, {}},
      {"overwrite with the same size", action::overwrite_same_size, ODB_E_BAD_RECORD, {}},
      {"write another size", action::resize, ODB_E_BAD_RECORD, {}},
      {"odb_delete_record", action::delete_in_store, ODB_E_BAD_RECORD, {}},
      // The removal walks from the end of the file: what it deleted before it
      // met the record stays deleted.
      {"remove the object", action::remove_object, ODB_E_BAD_RECORD, {3}},
      {"remove the whole type", action::remove_type, ODB_E_BAD_RECORD, {4, 3}},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.name);
    const short_header_file f;
    ASSERT_EQ(f.shorty, 196);
    scratch_dir dir;
    const std::string path = dir.file("short.xdb");
    write_file(path, f.file.image);
    handle db;
    ASSERT_EQ(db.open(path, 0), ODB_OK);
    const odb_record_entry original = *entry_at(db, f.shorty);
    ASSERT_EQ(odb::odb_data_offset(original), 206);

    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db, 4, c.what == action::remove_type ? 0 : 1, 0, &ctx), ODB_OK);
    const bytes new_value = pattern(20, 0x70);
    uint32_t code = ODB_OK;
    switch (c.what) {
      case action::read:
        break;
      case action::delete_attribute:
        code = ODB_obj_set_attribute(ctx, 7, 0, nullptr, 0);
        break;
      case action::overwrite_same_size:
        code = ODB_obj_set_attribute(ctx, 7, 0, new_value.data(), 20);
        break;
      case action::resize:
        code = ODB_obj_set_attribute(ctx, 7, 0, new_value.data(), 5);
        break;
      case action::delete_in_store:
        code = guarded([&] { odb::odb_delete_record(db, entry_at(db, f.shorty)); });
        break;
      case action::remove_object:
      case action::remove_type:
        code = ODB_obj_remove(ctx);
        break;
    }
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);

    // The record and its entry are as they were.
    EXPECT_TRUE(same_record(*entry_at(db, f.shorty), original))
        << describe(*entry_at(db, f.shorty));
    bytes expected = f.file.image;
    const int32_t offsets[] = {f.object1, f.before, f.shorty, f.after, f.object2};
    for (int r : c.deleted) {
      const odb_record_entry* e = entry_at(db, offsets[r]);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(is_deleted(*e)) << describe(*e);
      overwrite(expected, static_cast<std::size_t>(offsets[r]), deleted_header(e->data_size));
      zero(expected, static_cast<std::size_t>(offsets[r]) + 22, e->data_size);
    }
    EXPECT_EQ(flushed_image(db, path), expected);
    expect_index_matches_file(db, path);

    // Reading it still works, through a fresh context.
    ASSERT_EQ(ODB_obj_create_ctx(db, 4, 1, 0, &ctx), ODB_OK);
    uint8_t value[32] = {};
    uint32_t size = sizeof value;
    ASSERT_EQ(ODB_obj_get_attribute(ctx, 7, 0, value, &size), ODB_OK);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(bytes(value, value + 20), f.value());
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);

    // And the file reopens with the same records.
    const std::vector<odb_record_entry> before = index_entries(db);
    ASSERT_EQ(db.close(), ODB_OK);
    ASSERT_EQ(db.open(path, 0), ODB_OK);
    expect_same_index(index_entries(db), before);
  }
}

TEST(RecordStoreHeaderSize, ShortHeaderSlotIsNeverReused) {
  // The same record, deleted: a free slot of data size 20.
  const short_header_file f(0x0001, 0, 0, 0);
  scratch_dir dir;
  const std::string path = dir.file("short-slot.xdb");
  write_file(path, f.file.image);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  const odb_record_entry original = *entry_at(db, f.shorty);
  ASSERT_TRUE(is_deleted(original));

  const bytes value = pattern(20, 0x50);
  odb_record_entry* written = nullptr;
  ASSERT_EQ(guarded([&] { written = odb::odb_write_record(db, 9, 9, 9, value.data(), 20); }),
            ODB_OK);
  EXPECT_EQ(written->record_offset, 274);

  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 4, 1, 0, &ctx), ODB_OK);
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 9, 0, value.data(), 20), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(odb::odb_index_head(db->records)->record_offset, 274 + 42);

  EXPECT_TRUE(same_record(*entry_at(db, f.shorty), original));
  bytes expected = concat({f.file.image, record(9, 9, 9, value), record(4, 1, 9, value)});
  EXPECT_EQ(flushed_image(db, path), expected);
  expect_index_matches_file(db, path);
}

// ---------------------------------------------------------------------------
// Appends near the greatest file length, 2^31 - 1 bytes. The file is sparse:
// one record whose data fills it up to a little below the bound.

namespace {

bytes read_range(const std::string& path, int64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  bytes out(count);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

TEST(RecordStoreLimits, AppendMayEndExactlyAtTheGreatestLength) {
  constexpr int64_t kMax = 0x7FFFFFFF;
  constexpr uint32_t kFits = 10;  // data bytes of the append that ends at kMax
  constexpr int64_t kStart = kMax - 22 - kFits;
  constexpr uint32_t kBig = static_cast<uint32_t>(kStart - 148 - 22);

  scratch_dir dir;
  const std::string path = dir.file("large.xdb");
  write_file(path, concat({new_file_header(), record_header(9, 1, 1, kBig)}));
  std::error_code ec;
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(kStart), ec);
  if (ec || file_size(path) != kStart) {
    GTEST_SKIP() << "cannot make a sparse file of 2 GiB here: " << ec.message();
  }

  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  ASSERT_EQ(index_entries(db).size(), 1u);
  const std::vector<odb_record_entry> before = index_entries(db);
  const bytes data = pattern(kFits + 1, 0x60);

  // One byte more than fits: refused, nothing written.
  EXPECT_EQ(guarded([&] { odb::odb_write_record(db, 9, 1, 2, data.data(), kFits + 1); }),
            ODB_E_WRITE);
  expect_same_index(index_entries(db), before);
  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(file_size(path), kStart);

  // Exactly what fits: appended, the file is 2^31 - 1 bytes.
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  odb_record_entry* written = nullptr;
  ASSERT_EQ(guarded([&] { written = odb::odb_write_record(db, 9, 1, 3, data.data(), kFits); }),
            ODB_OK);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->record_offset, static_cast<int32_t>(kStart));
  EXPECT_EQ(odb::odb_data_offset(*written), static_cast<int32_t>(kStart + 22));
  EXPECT_EQ(odb::odb_index_head(db->records), written);

  // Not even an empty record fits now.
  odb_object_ctx* const untouched =
      reinterpret_cast<odb_object_ctx*>(static_cast<uintptr_t>(0x5A5A5A50u));
  odb_object_ctx* ctx = untouched;
  EXPECT_EQ(ODB_obj_import(db, 9, 1, &ctx), ODB_E_WRITE);
  EXPECT_EQ(ctx, untouched);
  EXPECT_EQ(guarded([&] { odb::odb_write_record(db, 9, 1, 4, nullptr, 0); }), ODB_E_WRITE);
  EXPECT_EQ(index_entries(db).size(), 2u);
  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(file_size(path), kMax);
  EXPECT_EQ(read_range(path, kStart, 40),
            concat({record(9, 1, 3, bytes(data.begin(), data.begin() + kFits))}));

  // The file of the greatest length opens with both records.
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  const std::vector<odb_record_entry> reopened = index_entries(db);
  ASSERT_EQ(reopened.size(), 2u);
  EXPECT_EQ(reopened[0].record_offset, static_cast<int32_t>(kStart));
  EXPECT_EQ(reopened[0].data_size, kFits);
  EXPECT_EQ(reopened[1].data_size, kBig);
}

// The flush at exit after the system ended a thread in the middle of a record
// operation: what the operations before it left is written, nothing of the
// one cut off, and the file ends with a whole record, whether the cut-off
// operation's bytes were still pending or a large value of it had gone to the
// file already.
TEST(RecordStoreExit, AnOperationCutOffMidwayLeavesOnlyWholeRecords) {
  const bytes small = pattern(40, 3);
  for (const uint32_t cut_size : {50u, 70000u}) {
    SCOPED_TRACE("cut-off value of " + std::to_string(cut_size) + " bytes");
    scratch_dir dir;
    const std::string path = dir.file("cut-off.xdb");
    handle db;
    ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
    ASSERT_EQ(guarded([&] { odb::odb_write_record(db, 1, 2, 9, small.data(), 40); }), ODB_OK);
    const bytes before = concat({new_file_header(), record(1, 2, 9, small)});

    // An append begun as odb_write_record begins one, its header and (part
    // of) its value handed to the stream, and then no further step.
    odb_database* d = db;
    d->writing_from = d->stream.pending_mark();
    d->writing = true;
    const bytes value = pattern(cut_size, 5);
    ASSERT_EQ(guarded([&] {
                odb::odb_seek_to_write(d, static_cast<int64_t>(before.size()));
                const bytes header = record_header(1, 3, 9, cut_size);
                odb::odb_write_exact(d, header.data(), static_cast<uint32_t>(header.size()));
                odb::odb_write_exact(d, value.data(), cut_size);
              }),
              ODB_OK);

    ASSERT_EQ(guarded([&] { odb::odb_flush_whole_operations(d); }), ODB_OK);
    EXPECT_EQ(read_file(path), before);
    d->writing = false;
    ASSERT_EQ(db.close(), ODB_OK);
    EXPECT_EQ(read_file(path), before);
    ASSERT_EQ(db.open(path, ODB_INIT_READ_ONLY), ODB_OK);
    EXPECT_EQ(index_entries(db).size(), 1u);
  }
}
