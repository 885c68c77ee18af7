// SPDX-License-Identifier: MIT
// Attribute reads and writes through object contexts: how much of a value a
// read copies, sizes and absent attributes, overwrites in place, resizes into
// new records and free slots, deletions, the ids that cannot be written, the
// meaning of the special ids in reads, and the order of the argument tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"
#include "xferdb/objects/object_context.h"
#include "xferdb/store/database.h"

using namespace odb_test;

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr uint32_t kSizeSentinel = 0x5A5A5A5Au;
constexpr uint32_t kFileHeader = 148;
constexpr uint32_t kRecordHeader = 22;

// size bytes of lower-case letters, starting at `first`: never the canary,
// never zero.
bytes letters(uint32_t size, char first = 'a') {
  bytes b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>('a' + (first - 'a' + i) % 26);
  return b;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// ODB_obj_set_attribute with the bytes of v; a value of size 0 still passes a
// non-null data pointer, so that it is written and not deleted.
uint32_t put(odb_object_ctx* ctx, uint32_t attribute_id, const bytes& v, uint32_t reserved = 0) {
  static const uint8_t empty = 0;
  return ODB_obj_set_attribute(ctx, attribute_id, reserved, v.empty() ? &empty : v.data(),
                               static_cast<uint32_t>(v.size()));
}

uint32_t erase(odb_object_ctx* ctx, uint32_t attribute_id) {
  return ODB_obj_set_attribute(ctx, attribute_id, 0, nullptr, 0);
}

// The value of an attribute, read the usual way: the size first, then a
// buffer of that size. Empty with a test failure when either call fails.
bytes value(odb_object_ctx* ctx, uint32_t attribute_id) {
  uint32_t size = kSizeSentinel;
  EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, 0, nullptr, &size), ODB_OK)
      << "size of attribute " << attribute_id;
  if (size == kSizeSentinel || size > (1u << 20)) return {};
  bytes buffer(size + 1, kCanary);
  uint32_t capacity = size;
  EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, 0, buffer.data(), &capacity), ODB_OK);
  EXPECT_EQ(capacity, size);
  EXPECT_EQ(buffer[size], kCanary) << "read past the value's size";
  buffer.resize(size);
  return buffer;
}

// The records of a file image, in file order; a failure if the image cannot
// be walked to its end.
std::vector<odb::odb_record_entry> records_of(const bytes& image) {
  const file_walk walk = walk_records(image);
  EXPECT_TRUE(walk.complete) << "the file's records do not reach its end";
  return walk.records;
}

bytes data_of(const bytes& image, const odb::odb_record_entry& r) {
  const auto begin = image.begin() + odb::odb_data_offset(r);
  return bytes(begin, begin + r.data_size);
}

// The record of the image with this key, or a failure.
odb::odb_record_entry find_in(const bytes& image, uint32_t type, uint32_t id, uint32_t attribute) {
  for (const auto& r : records_of(image)) {
    if ((r.flags & 1) == 0 && r.object_type == type && r.object_id == id &&
        r.attribute_id == attribute) {
      return r;
    }
  }
  ADD_FAILURE() << "no live record (" << type << ", " << id << ", " << attribute << ") in file";
  return odb::odb_record_entry{};
}

// A deleted record as it stands on disk: flag set, key zero, its old size,
// every data byte zero.
void expect_free_slot(const bytes& image, const odb::odb_record_entry& r, uint32_t data_size) {
  EXPECT_EQ(get_u16(image, static_cast<std::size_t>(r.record_offset)), 0x5BFB);
  EXPECT_EQ(r.header_size, kRecordHeader);
  EXPECT_EQ(r.flags & 1, 1) << "deleted flag at " << r.record_offset;
  EXPECT_EQ(r.object_type, 0u);
  EXPECT_EQ(r.object_id, 0u);
  EXPECT_EQ(r.attribute_id, 0u);
  EXPECT_EQ(r.data_size, data_size);
  EXPECT_EQ(data_of(image, r), bytes(data_size, 0)) << "data of the deleted record";
}

}  // namespace

// ---------------------------------------------------------------------------
// Reads

// How much a read copies: exactly the smaller of the capacity and the value's
// size; the rest of the buffer keeps its bytes; the full size always comes
// back with ODB_OK. Read right after the writes (through the stream's buffer)
// and again after the file is opened anew.
TEST(AttributeRead, CopiesTheSmallerOfCapacityAndSize) {
  struct read_case {
    uint32_t value_size;
    uint32_t capacity;
  };
  const read_case cases[] = {
      {8, 0},         {8, 1},         {8, 3},         {8, 7},         {8, 8},       {8, 9},
      {8, 12},        {0, 0},         {0, 5},         {1, 0},         {1, 1},       {1, 2},
      {5000, 0},      {5000, 4095},   {5000, 4096},   {5000, 4999},   {5000, 5000}, {5000, 6000},
      {70000, 65536}, {70000, 69999}, {70000, 70000}, {70000, 80000},
      // Around the sizes copied in place, as two overlapping halves.
      {15, 15},       {16, 16},       {17, 17},       {24, 24},       {31, 31},     {32, 32},
      {33, 33},       {32, 15},       {32, 16},       {32, 20},       {32, 31},     {32, 40},
      {20, 100},
  };
  for (const bool reopened : {false, true}) {
    db_session s;
    uint32_t id = 0;
    odb_object_ctx* ctx = s.make(4, &id);
    ASSERT_NE(ctx, nullptr);
    // The values stand between other records, so a wrong offset shows.
    ASSERT_EQ(put(ctx, 1, text("before")), ODB_OK);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      ASSERT_EQ(put(ctx, static_cast<uint32_t>(100 + i),
                    letters(cases[i].value_size, static_cast<char>('a' + i))),
                ODB_OK);
    }
    ASSERT_EQ(put(ctx, 2, text("after")), ODB_OK);
    if (reopened) {
      s.reopen();
      ctx = s.context(4, id);
      ASSERT_NE(ctx, nullptr);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const read_case& c = cases[i];
      SCOPED_TRACE(testing::Message() << (reopened ? "reopened" : "same handle") << ": value of "
                                      << c.value_size << " bytes, capacity " << c.capacity);
      const bytes v = letters(c.value_size, static_cast<char>('a' + i));
      bytes buffer(c.capacity + 16, kCanary);
      uint32_t size = c.capacity;
      EXPECT_EQ(ODB_obj_get_attribute(ctx, static_cast<uint32_t>(100 + i), 0, buffer.data(), &size),
                ODB_OK);
      EXPECT_EQ(size, c.value_size) << "the full size comes back";
      const uint32_t copied = std::min(c.capacity, c.value_size);
      EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + copied),
                bytes(v.begin(), v.begin() + copied));
      EXPECT_EQ(bytes(buffer.begin() + copied, buffer.end()),
                bytes(buffer.size() - copied, kCanary))
          << "bytes past the copied ones";
    }
    EXPECT_EQ(value(ctx, 1), text("before"));
    EXPECT_EQ(value(ctx, 2), text("after"));
  }
}

// With no buffer the call only reports the size, whatever *size held.
TEST(AttributeRead, NullBufferReportsTheSizeWhateverSizeHeld) {
  db_session s;
  odb_object_ctx* ctx = s.make(4);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(put(ctx, 10, letters(8)), ODB_OK);
  ASSERT_EQ(put(ctx, 20, bytes{}), ODB_OK);
  for (const uint32_t held : {0u, 1u, 7u, 8u, 9u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "*size held " << held);
    uint32_t size = held;
    EXPECT_EQ(ODB_obj_get_attribute(ctx, 10, 0, nullptr, &size), ODB_OK);
    EXPECT_EQ(size, 8u);
    size = held;
    EXPECT_EQ(ODB_obj_get_attribute(ctx, 20, 0, nullptr, &size), ODB_OK);
    EXPECT_EQ(size, 0u);
  }
}

// An attribute without a live record of its own key is absent: the read
// fails and leaves *size and the buffer as they were.
TEST(AttributeRead, AbsentAttributeLeavesSizeAndBufferAlone) {
  db_session s;
  uint32_t id = 0, other_id = 0;
  odb_object_ctx* ctx = s.make(4, &id);
  odb_object_ctx* other = s.make(4, &other_id);
  odb_object_ctx* other_type = s.import(5, id);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other_type, nullptr);
  ASSERT_EQ(put(ctx, 10, letters(4)), ODB_OK);
  ASSERT_EQ(erase(ctx, 10), ODB_OK);         // deleted
  ASSERT_EQ(put(ctx, 11, bytes{}), ODB_OK);  // a size-0 value, then deleted
  ASSERT_EQ(erase(ctx, 11), ODB_OK);
  ASSERT_EQ(put(other, 12, letters(4)), ODB_OK);       // same type, another object
  ASSERT_EQ(put(other_type, 13, letters(4)), ODB_OK);  // same id, another type
  ASSERT_EQ(put(ctx, 14, letters(5)), ODB_OK);         // a neighbour that exists

  struct absent_case {
    const char* what;
    uint32_t attribute_id;
  };
  const absent_case cases[] = {
      {"never written", 99},
      {"deleted", 10},
      {"deleted size-0 value", 11},
      {"written on another object of the type", 12},
      {"written on the same id of another type", 13},
  };
  for (const bool reopened : {false, true}) {
    if (reopened) {
      s.reopen();
      ctx = s.context(4, id);
      ASSERT_NE(ctx, nullptr);
    }
    for (const absent_case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (reopened ? ", reopened" : ""));
      bytes buffer(16, kCanary);
      uint32_t size = 16;
      EXPECT_EQ(ODB_obj_get_attribute(ctx, c.attribute_id, 0, buffer.data(), &size),
                ODB_E_ATTRIBUTE_NOT_FOUND);
      EXPECT_EQ(size, 16u);
      EXPECT_EQ(buffer, bytes(16, kCanary));
      size = kSizeSentinel;
      EXPECT_EQ(ODB_obj_get_attribute(ctx, c.attribute_id, 0, nullptr, &size),
                ODB_E_ATTRIBUTE_NOT_FOUND);
      EXPECT_EQ(size, kSizeSentinel);
    }
    EXPECT_EQ(value(ctx, 14), letters(5));
  }
}

// A value of size 0 exists: it reads back with ODB_OK and size 0 and leaves
// the buffer alone, until it is deleted. A delete of an absent attribute
// (null data, any size) creates nothing.
TEST(AttributeRead, SizeZeroValueDiffersFromAbsent) {
  db_session s;
  uint32_t id = 0;
  odb_object_ctx* ctx = s.make(4, &id);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 10, 0, "ignored", 0), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 20, 0, nullptr, 5), ODB_OK);  // absent: nothing made
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "same handle");
    if (reopened) {
      s.reopen();
      ctx = s.context(4, id);
      ASSERT_NE(ctx, nullptr);
    }
    bytes buffer(4, kCanary);
    uint32_t size = 4;
    EXPECT_EQ(ODB_obj_get_attribute(ctx, 10, 0, buffer.data(), &size), ODB_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, bytes(4, kCanary));
    size = kSizeSentinel;
    EXPECT_EQ(ODB_obj_get_attribute(ctx, 20, 0, nullptr, &size), ODB_E_ATTRIBUTE_NOT_FOUND);
    EXPECT_EQ(size, kSizeSentinel);
  }
  EXPECT_EQ(attribute_walk(ctx), (std::vector<attribute_item>{{10, 0}}));
  ASSERT_EQ(erase(ctx, 10), ODB_OK);
  uint32_t size = kSizeSentinel;
  EXPECT_EQ(ODB_obj_get_attribute(ctx, 10, 0, nullptr, &size), ODB_E_ATTRIBUTE_NOT_FOUND);
  EXPECT_EQ(size, kSizeSentinel);
  // Object record, the size-0 attribute record (now a free slot): 2 × 22.
  const bytes image = s.closed_image();
  EXPECT_EQ(image.size(), kFileHeader + 2 * kRecordHeader);
}

// A missing size is refused after the context test, whether or not a
// buffer is given and whether or not the attribute exists.
TEST(AttributeRead, NullSizeIsRefused) {
  db_session s;
  odb_object_ctx* ctx = s.make(4);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(put(ctx, 10, letters(8)), ODB_OK);
  for (const uint32_t attribute_id : {10u, 99u}) {
    SCOPED_TRACE(testing::Message() << "attribute " << attribute_id);
    bytes buffer(16, kCanary);
    EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, 0, buffer.data(), nullptr),
              ODB_E_BAD_PARAMETER);
    EXPECT_EQ(buffer, bytes(16, kCanary));
    EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, 0, nullptr, nullptr), ODB_E_BAD_PARAMETER);
  }
  EXPECT_EQ(value(ctx, 10), letters(8));
}

// Attribute id ODB_ATTR_OBJECT reads the object's own record (size 0), and
// attribute id 0 the object's first record in list order whatever its id,
// the object's own record included.
TEST(AttributeRead, SpecialAttributeIds) {
  db_session s;
  odb_object_ctx* bare = s.make(4);
  odb_object_ctx* ctx = s.make(4);
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(put(ctx, 10, text("ten")), ODB_OK);
  ASSERT_EQ(put(ctx, 20, text("twenty")), ODB_OK);

  auto expect_read = [](odb_object_ctx* c, uint32_t attribute_id, const bytes& expected) {
    bytes buffer(32, kCanary);
    uint32_t size = 32;
    EXPECT_EQ(ODB_obj_get_attribute(c, attribute_id, 0, buffer.data(), &size), ODB_OK);
    EXPECT_EQ(size, expected.size());
    bytes want = expected;
    want.resize(32, kCanary);
    EXPECT_EQ(buffer, want);
  };
  {
    SCOPED_TRACE("object without attributes");
    expect_read(bare, ODB_ATTR_OBJECT, {});
    expect_read(bare, 0, {});
  }
  {
    SCOPED_TRACE("object with attributes 10 and 20");
    expect_read(ctx, ODB_ATTR_OBJECT, {});
    expect_read(ctx, 0, text("twenty"));  // the newest record of the object
  }
  ASSERT_EQ(erase(ctx, 20), ODB_OK);
  {
    SCOPED_TRACE("attribute 20 deleted");
    expect_read(ctx, 0, text("ten"));
  }
  ASSERT_EQ(erase(ctx, 10), ODB_OK);
  {
    SCOPED_TRACE("both deleted");
    expect_read(ctx, 0, {});
  }
}

// Attribute id 0 reaches the object's own record when it comes before the
// object's attributes in list order, and never a record of another object.
TEST(AttributeRead, AttributeIdZeroFollowsListOrder) {
  db_session s;
  s.close();
  // List order (last in file first): (5,2,20), (5,1,OBJ), (5,1,10), (5,2,OBJ).
  write_file(s.path(), concat({new_file_header(), record(5, 2, ODB_ATTR_OBJECT, {}),
                               record(5, 1, 10, text("abc")), record(5, 1, ODB_ATTR_OBJECT, {}),
                               record(5, 2, 20, text("other"))}));
  s.reopen();
  odb_object_ctx* one = s.context(5, 1);
  odb_object_ctx* two = s.context(5, 2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  bytes buffer(8, kCanary);
  uint32_t size = 8;
  EXPECT_EQ(ODB_obj_get_attribute(one, 0, 0, buffer.data(), &size), ODB_OK);
  EXPECT_EQ(size, 0u) << "the object's own record comes first";
  EXPECT_EQ(buffer, bytes(8, kCanary));
  EXPECT_EQ(value(two, 0), text("other"));
  EXPECT_EQ(value(one, 10), text("abc"));
}

// Through a context of object id 0 a read gives the attribute of the first
// object of the type, in list order, that has it; other types play no part.
TEST(AttributeRead, ContextOfObjectIdZeroReadsTheFirstObjectThatHasIt) {
  db_session s;
  odb_object_ctx* one = s.make(5);
  odb_object_ctx* two = s.make(5);
  odb_object_ctx* three = s.make(5);
  odb_object_ctx* foreign = s.make(6);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(three, nullptr);
  ASSERT_NE(foreign, nullptr);
  ASSERT_EQ(put(one, 10, text("one")), ODB_OK);
  ASSERT_EQ(put(two, 10, text("two")), ODB_OK);
  ASSERT_EQ(put(one, 20, text("one only")), ODB_OK);
  ASSERT_EQ(put(foreign, 30, text("type 6")), ODB_OK);
  ASSERT_EQ(put(foreign, 10, text("type 6 too")), ODB_OK);  // newest of all
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "same handle");
    if (reopened) s.reopen();
    odb_object_ctx* any = s.context(5, 0);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(value(any, 10), text("two"));
    EXPECT_EQ(value(any, 20), text("one only"));
    uint32_t size = kSizeSentinel;
    EXPECT_EQ(ODB_obj_get_attribute(any, 30, 0, nullptr, &size), ODB_E_ATTRIBUTE_NOT_FOUND);
    EXPECT_EQ(size, kSizeSentinel);
  }
  // Object 2's value gone, object 1's is next.
  odb_object_ctx* two_again = s.context(5, 2);
  ASSERT_NE(two_again, nullptr);
  ASSERT_EQ(erase(two_again, 10), ODB_OK);
  odb_object_ctx* any = s.context(5, 0);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(value(any, 10), text("one"));
}

// ---------------------------------------------------------------------------
// Writes

// A value rewritten with its own size changes only its data bytes: the file
// keeps its length and the attribute its place in the attribute walk.
TEST(AttributeWrite, SameSizeRewriteStaysInPlace) {
  for (const uint32_t target : {10u, 20u, 30u}) {
    for (const bool reopened : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "attribute " << target << (reopened ? ", reopened before" : ", same handle"));
      db_session s;
      uint32_t id = 0;
      odb_object_ctx* ctx = s.make(4, &id);
      ASSERT_NE(ctx, nullptr);
      ASSERT_EQ(put(ctx, 10, letters(4, 'a')), ODB_OK);
      ASSERT_EQ(put(ctx, 20, letters(4, 'e')), ODB_OK);
      ASSERT_EQ(put(ctx, 30, letters(4, 'i')), ODB_OK);
      // A free slot of the same size nearer the end of the file, which a
      // rewrite in place never takes.
      ASSERT_EQ(put(ctx, 40, letters(4, 'm')), ODB_OK);
      ASSERT_EQ(erase(ctx, 40), ODB_OK);
      const std::vector<attribute_item> order{{30, 4}, {20, 4}, {10, 4}};
      ASSERT_EQ(attribute_walk(ctx), order);
      bytes before;
      if (reopened) {
        before = s.closed_image();
        s.reopen();
        ctx = s.context(4, id);
        ASSERT_NE(ctx, nullptr);
      }
      ASSERT_EQ(put(ctx, target, letters(4, 'w')), ODB_OK);
      ASSERT_EQ(put(ctx, target, text("WXYZ")), ODB_OK);
      EXPECT_EQ(value(ctx, target), text("WXYZ"));
      EXPECT_EQ(attribute_walk(ctx), order);
      const bytes after = s.closed_image();
      EXPECT_EQ(after.size(), kFileHeader + kRecordHeader + 4 * (kRecordHeader + 4));
      const odb::odb_record_entry r = find_in(after, 4, id, target);
      EXPECT_EQ(r.record_offset, static_cast<int32_t>(kFileHeader + kRecordHeader +
                                                      (target / 10 - 1) * (kRecordHeader + 4)))
          << "the value left its record";
      EXPECT_EQ(data_of(after, r), text("WXYZ"));
      const std::vector<odb::odb_record_entry> records = records_of(after);
      ASSERT_EQ(records.size(), 5u);
      expect_free_slot(after, records[4], 4);
      if (reopened) {
        // Every byte but the four of the value is as it was.
        ASSERT_EQ(after.size(), before.size());
        bytes expected = before;
        std::memcpy(expected.data() + odb::odb_data_offset(r), "WXYZ", 4);
        EXPECT_EQ(after, expected);
      }
      s.reopen();
      ctx = s.context(4, id);
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(attribute_walk(ctx), order);
      EXPECT_EQ(value(ctx, target), text("WXYZ"));
    }
  }
}

// A value of a new size, with no free slot of that size, is appended as a
// new record (the file grows by 22 + size) and the old record is left as a
// deleted record with its data zero-filled.
TEST(AttributeWrite, NewSizeWithoutFreeSlotIsAppended) {
  struct resize_case {
    uint32_t old_size;
    uint32_t new_size;
  };
  // 70000 bytes: more than the stream buffers at once.
  const resize_case cases[] = {{4, 7},   {7, 4},     {4, 0},     {0, 5},
                               {1, 300}, {5000, 10}, {10, 9000}, {70000, 3}};
  for (const resize_case& c : cases) {
    for (const bool reopened : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.old_size << " -> " << c.new_size
                                      << (reopened ? ", reopened before" : ", same handle"));
      db_session s;
      uint32_t id = 0;
      odb_object_ctx* ctx = s.make(4, &id);
      ASSERT_NE(ctx, nullptr);
      ASSERT_EQ(put(ctx, 10, letters(c.old_size, 'a')), ODB_OK);
      ASSERT_EQ(put(ctx, 20, text("xyz")), ODB_OK);  // the old record is not the last one
      const uint32_t length_before =
          kFileHeader + kRecordHeader + (kRecordHeader + c.old_size) + (kRecordHeader + 3);
      const uint32_t old_offset = kFileHeader + kRecordHeader;
      bytes before;
      if (reopened) {
        before = s.closed_image();
        ASSERT_EQ(before.size(), length_before);
        s.reopen();
        ctx = s.context(4, id);
        ASSERT_NE(ctx, nullptr);
      }
      const bytes fresh = letters(c.new_size, 'k');
      ASSERT_EQ(put(ctx, 10, fresh), ODB_OK);
      EXPECT_EQ(value(ctx, 10), fresh);
      EXPECT_EQ(attribute_walk(ctx), (std::vector<attribute_item>{{10, c.new_size}, {20, 3}}))
          << "the resized value is the newest record";

      const bytes after = s.closed_image();
      ASSERT_EQ(after.size(), length_before + kRecordHeader + c.new_size);
      const std::vector<odb::odb_record_entry> records = records_of(after);
      ASSERT_EQ(records.size(), 4u);
      EXPECT_EQ(records[1].record_offset, static_cast<int32_t>(old_offset));
      expect_free_slot(after, records[1], c.old_size);
      EXPECT_EQ(records[3].record_offset, static_cast<int32_t>(length_before));
      EXPECT_EQ(records[3].flags, 0);
      EXPECT_EQ(records[3].object_type, 4u);
      EXPECT_EQ(records[3].object_id, id);
      EXPECT_EQ(records[3].attribute_id, 10u);
      EXPECT_EQ(records[3].data_size, c.new_size);
      EXPECT_EQ(data_of(after, records[3]), fresh);
      if (reopened) {
        // The object record and attribute 20 are untouched.
        EXPECT_EQ(bytes(after.begin(), after.begin() + old_offset),
                  bytes(before.begin(), before.begin() + old_offset));
        const uint32_t twenty = old_offset + kRecordHeader + c.old_size;
        EXPECT_EQ(bytes(after.begin() + twenty, after.begin() + length_before),
                  bytes(before.begin() + twenty, before.end()));
      }
    }
  }
}

// 10 bytes, then 20, then 10 again: the last value goes into the slot that
// the first one left, so the file ends as long as after the first change.
TEST(AttributeWrite, TenTwentyTenReusesTheFirstSlot) {
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened between the steps" : "same handle");
    db_session s;
    uint32_t id = 0;
    odb_object_ctx* ctx = s.make(4, &id);
    ASSERT_NE(ctx, nullptr);
    auto next_step = [&] {
      if (!reopened) return;
      s.reopen();
      ctx = s.context(4, id);
    };
    ASSERT_EQ(put(ctx, 10, letters(10, 'a')), ODB_OK);
    next_step();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(put(ctx, 10, letters(20, 'k')), ODB_OK);
    const uint32_t length_after_first_change =
        kFileHeader + kRecordHeader + (kRecordHeader + 10) + (kRecordHeader + 20);
    if (reopened) {
      EXPECT_EQ(s.closed_image().size(), length_after_first_change);
    }
    next_step();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(put(ctx, 10, letters(10, 'u')), ODB_OK);
    EXPECT_EQ(value(ctx, 10), letters(10, 'u'));
    EXPECT_EQ(attribute_walk(ctx), (std::vector<attribute_item>{{10, 10}}));

    const bytes image = s.closed_image();
    EXPECT_EQ(image.size(), length_after_first_change);
    const std::vector<odb::odb_record_entry> records = records_of(image);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].record_offset, static_cast<int32_t>(kFileHeader + kRecordHeader));
    EXPECT_EQ(records[1].flags, 0);
    EXPECT_EQ(records[1].object_id, id);
    EXPECT_EQ(records[1].attribute_id, 10u);
    EXPECT_EQ(data_of(image, records[1]), letters(10, 'u'));
    expect_free_slot(image, records[2], 20);
  }
}

// Deleting a value leaves a zero-filled free slot of its size and the file's
// length; deleting an absent one succeeds and leaves every byte as it was.
TEST(AttributeWrite, DeleteExistingAndAbsent) {
  db_session s;
  uint32_t id = 0, other_id = 0;
  odb_object_ctx* ctx = s.make(4, &id);
  odb_object_ctx* other = s.make(4, &other_id);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(put(ctx, 10, text("abc")), ODB_OK);
  ASSERT_EQ(put(ctx, 11, text("gone")), ODB_OK);
  ASSERT_EQ(erase(ctx, 11), ODB_OK);
  ASSERT_EQ(put(other, 12, text("other")), ODB_OK);
  const bytes start = s.closed_image();

  struct absent_case {
    const char* what;
    uint32_t attribute_id;
  };
  for (const absent_case& c : {absent_case{"never written", 99}, absent_case{"already deleted", 11},
                               absent_case{"written on another object", 12}}) {
    SCOPED_TRACE(c.what);
    s.reopen();
    ctx = s.context(4, id);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(erase(ctx, c.attribute_id), ODB_OK);
    EXPECT_EQ(ODB_obj_set_attribute(ctx, c.attribute_id, 0, nullptr, 77), ODB_OK);
    EXPECT_EQ(s.closed_image(), start);
  }

  s.reopen();
  ctx = s.context(4, id);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(erase(ctx, 10), ODB_OK);
  uint32_t size = kSizeSentinel;
  EXPECT_EQ(ODB_obj_get_attribute(ctx, 10, 0, nullptr, &size), ODB_E_ATTRIBUTE_NOT_FOUND);
  const bytes image = s.closed_image();
  ASSERT_EQ(image.size(), start.size());
  const std::vector<odb::odb_record_entry> records = records_of(image);
  ASSERT_EQ(records.size(), 5u);
  expect_free_slot(image, records[2], 3);
  s.reopen();
  odb_object_ctx* again = s.context(4, other_id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(value(again, 12), text("other"));
}

// A non-zero reserved argument is refused whether or not the attribute
// exists, by reads and by writes, and nothing is touched.
TEST(AttributeCalls, NonZeroReservedIsRefused) {
  db_session s;
  uint32_t id = 0;
  odb_object_ctx* ctx = s.make(4, &id);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(put(ctx, 10, text("abc")), ODB_OK);
  const bytes start = s.closed_image();
  s.reopen();
  ctx = s.context(4, id);
  ASSERT_NE(ctx, nullptr);
  for (const uint32_t reserved : {1u, 0x80000000u, 0xFFFFFFFFu}) {
    for (const uint32_t attribute_id : {10u, 99u}) {
      SCOPED_TRACE(testing::Message() << "reserved " << reserved << ", attribute " << attribute_id);
      bytes buffer(8, kCanary);
      uint32_t size = 8;
      EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, reserved, buffer.data(), &size),
                ODB_E_BAD_PARAMETER);
      EXPECT_EQ(size, 8u);
      EXPECT_EQ(buffer, bytes(8, kCanary));
      size = kSizeSentinel;
      EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, reserved, nullptr, &size),
                ODB_E_BAD_PARAMETER);
      EXPECT_EQ(size, kSizeSentinel);
      EXPECT_EQ(put(ctx, attribute_id, text("xyz"), reserved), ODB_E_BAD_PARAMETER);
      EXPECT_EQ(put(ctx, attribute_id, text("longer"), reserved), ODB_E_BAD_PARAMETER);
      EXPECT_EQ(ODB_obj_set_attribute(ctx, attribute_id, reserved, nullptr, 0),
                ODB_E_BAD_PARAMETER);
    }
  }
  EXPECT_EQ(value(ctx, 10), text("abc"));
  EXPECT_EQ(s.closed_image(), start);
}

// Writes and deletes with attribute id 0 or ODB_ATTR_OBJECT, or through a
// context of object id 0 (the wildcard context and a real object 0 alike),
// are refused with nothing touched. Reads keep their meaning.
TEST(AttributeWrite, UnwritableIdsAreRefused) {
  db_session s;
  s.close();
  const bytes start = concat({new_file_header(), record(6, 0, ODB_ATTR_OBJECT, {}),
                              record(6, 0, 10, text("zero")), record(4, 1, ODB_ATTR_OBJECT, {}),
                              record(4, 1, 10, text("one")), record(4, 2, ODB_ATTR_OBJECT, {}),
                              record(4, 2, 10, text("two")), record(4, 2, 0, text("id0"))});
  write_file(s.path(), start);
  s.reopen();
  odb_object_ctx* one = s.context(4, 1);
  odb_object_ctx* any = s.context(4, 0);
  odb_object_ctx* zero = s.context(6, 0);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(any, nullptr);
  ASSERT_NE(zero, nullptr);
  const std::vector<odb::odb_record_entry> index_before = index_entries(s.db());

  struct refused_case {
    const char* what;
    odb_object_ctx* ctx;
    uint32_t attribute_id;
  };
  const refused_case cases[] = {
      {"attribute id 0", one, 0},
      {"ODB_ATTR_OBJECT", one, ODB_ATTR_OBJECT},
      {"wildcard context, existing attribute", any, 10},
      {"wildcard context, absent attribute", any, 11},
      {"wildcard context, attribute id 0", any, 0},
      {"object 0, existing attribute", zero, 10},
      {"object 0, absent attribute", zero, 11},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(put(c.ctx, c.attribute_id, text("xyz")), ODB_E_BAD_PARAMETER) << "same size";
    EXPECT_EQ(put(c.ctx, c.attribute_id, text("quite long")), ODB_E_BAD_PARAMETER) << "new size";
    EXPECT_EQ(put(c.ctx, c.attribute_id, bytes{}), ODB_E_BAD_PARAMETER) << "size 0";
    EXPECT_EQ(erase(c.ctx, c.attribute_id), ODB_E_BAD_PARAMETER) << "delete";
  }
  expect_same_index(index_entries(s.db()), index_before);

  // Nothing changed for the readers either.
  EXPECT_EQ(value(one, 10), text("one"));
  EXPECT_EQ(value(any, 10), text("two"));
  EXPECT_EQ(value(any, 0), text("id0"));
  EXPECT_EQ(value(zero, 10), text("zero"));
  uint32_t size = kSizeSentinel;
  EXPECT_EQ(ODB_obj_get_attribute(one, ODB_ATTR_OBJECT, 0, nullptr, &size), ODB_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(object_walk(s.db(), 4), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(object_walk(s.db(), 6), (std::vector<uint32_t>{0}));
  EXPECT_EQ(s.closed_image(), start);
}

// The context is tested before anything else: a null or untagged context is
// refused with ODB_E_BAD_OBJECT and a context whose database is not a handle
// with ODB_E_BAD_HANDLE, even when reserved is not 0 or size is null.
TEST(AttributeCalls, BadContextIsRefusedBeforeTheOtherArguments) {
  db_session s;
  uint32_t id = 0;
  odb_object_ctx* real = s.make(4, &id);
  ASSERT_NE(real, nullptr);
  ASSERT_EQ(put(real, 10, text("abc")), ODB_OK);

  const spoiled_contexts spoiled(real);
  for (const spoiled_contexts::spoiled& c : spoiled.cases()) {
    SCOPED_TRACE(c.what);
    for (const uint32_t reserved : {0u, 1u}) {
      bytes buffer(8, kCanary);
      uint32_t size = 8;
      EXPECT_EQ(ODB_obj_get_attribute(c.context, 10, reserved, buffer.data(), &size), c.code);
      EXPECT_EQ(size, 8u);
      EXPECT_EQ(buffer, bytes(8, kCanary));
      EXPECT_EQ(ODB_obj_get_attribute(c.context, 10, reserved, nullptr, nullptr), c.code);
      EXPECT_EQ(put(c.context, 10, text("xyz"), reserved), c.code);
      EXPECT_EQ(put(c.context, 10, text("longer"), reserved), c.code);
      EXPECT_EQ(put(c.context, 0, text("xyz"), reserved), c.code) << "unwritable id";
      EXPECT_EQ(ODB_obj_set_attribute(c.context, 10, reserved, nullptr, 0), c.code);
    }
  }
  EXPECT_EQ(value(real, 10), text("abc"));
  EXPECT_EQ(s.closed_image().size(), kFileHeader + kRecordHeader + kRecordHeader + 3);
}

// After ODB_destroy and before ODB_close, every attribute call on a context
// of the handle returns ODB_E_BAD_HANDLE, before any other argument test.
TEST(AttributeCalls, DestroyedHandleRefusesEveryAttributeCall) {
  scratch_dir dir;
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(dir.file("doomed.xdb"), ODB_INIT_CREATE, &db), ODB_OK);
  uint32_t id = 0;
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 4, &id, &ctx), ODB_OK);
  ASSERT_EQ(put(ctx, 10, text("abc")), ODB_OK);
  ASSERT_EQ(ODB_destroy(db), ODB_OK);

  for (const uint32_t attribute_id : {10u, 99u, 0u, ODB_ATTR_OBJECT}) {
    SCOPED_TRACE(testing::Message() << "attribute " << attribute_id);
    bytes buffer(8, kCanary);
    uint32_t size = 8;
    EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, 0, buffer.data(), &size), ODB_E_BAD_HANDLE);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(buffer, bytes(8, kCanary));
    size = kSizeSentinel;
    EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, 0, nullptr, &size), ODB_E_BAD_HANDLE);
    EXPECT_EQ(size, kSizeSentinel);
    EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute_id, 1, nullptr, nullptr), ODB_E_BAD_HANDLE);
    EXPECT_EQ(put(ctx, attribute_id, text("xyz")), ODB_E_BAD_HANDLE);
    EXPECT_EQ(put(ctx, attribute_id, text("longer")), ODB_E_BAD_HANDLE);
    EXPECT_EQ(put(ctx, attribute_id, text("xyz"), 1), ODB_E_BAD_HANDLE);
    EXPECT_EQ(erase(ctx, attribute_id), ODB_E_BAD_HANDLE);
  }
  EXPECT_FALSE(file_exists(dir.file("doomed.xdb")));
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
}
