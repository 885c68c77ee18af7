// SPDX-License-Identifier: MIT
// The files that the peak memory benchmark writes itself (bench/generated_file.h):
// the library opens each shape and finds every object and every attribute
// with its value, also past the writer's 4 MiB buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/generated_file.h"
#include "test_support.h"
#include "xferdb/xferdb.h"

namespace {

using odb_test::scratch_dir;

struct generated_case {
  uint64_t objects;
  uint32_t attributes;
};

// Every shape empty, with one object and with a few; and files that end past
// the first 4 MiB write (190,650 objects without attributes, 27,962 with four).
const generated_case kCases[] = {
    {0, 0},   {1, 0},   {1, 1},   {1, 4},      {300, 0},   {300, 1},
    {300, 2}, {300, 3}, {300, 4}, {200000, 0}, {30000, 4},
};

TEST(GeneratedFile, OpensWithEveryRecordAndValue) {
  scratch_dir dir;
  for (const generated_case& c : kCases) {
    SCOPED_TRACE("objects " + std::to_string(c.objects) + ", attributes " +
                 std::to_string(c.attributes));
    const std::string path = dir.file("generated.xdb");
    ASSERT_EQ(xferdb_bench::write_generated_file(path, c.objects, c.attributes), "");
    EXPECT_EQ(static_cast<uint64_t>(odb_test::file_size(path)),
              xferdb_bench::generated_file_length(c.objects, c.attributes));

    odb_test::handle db;
    ASSERT_EQ(db.open(path, ODB_INIT_READ_ONLY), ODB_OK);
    std::vector<bool> seen(c.objects + 1, false);
    uint64_t walked = 0;
    void* cursor = nullptr;
    uint32_t id = 0;
    uint32_t code;
    while ((code = ODB_obj_enum(db, &cursor, xferdb_bench::kGeneratedType, &id)) == ODB_OK) {
      ASSERT_GE(id, 1u);
      ASSERT_LE(id, c.objects);
      ASSERT_FALSE(seen[id]) << "object " << id << " listed twice";
      seen[id] = true;
      ++walked;
      odb_object_ctx* context = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, xferdb_bench::kGeneratedType, id, 0, &context), ODB_OK);
      std::vector<uint32_t> attributes;
      uint32_t attribute = 0, size = 0;
      while (ODB_obj_attribute_enum(context, &attribute, &size) == ODB_OK) {
        EXPECT_EQ(size, xferdb_bench::kGeneratedValueSize);
        attributes.push_back(attribute);
      }
      std::sort(attributes.begin(), attributes.end());
      std::vector<uint32_t> expected;
      for (uint32_t a = 1; a <= c.attributes; ++a) expected.push_back(a);
      ASSERT_EQ(attributes, expected) << "object " << id;
      for (uint32_t a = 1; a <= c.attributes; ++a) {
        uint8_t value[8] = {};
        uint32_t got = sizeof value;
        ASSERT_EQ(ODB_obj_get_attribute(context, a, 0, value, &got), ODB_OK);
        ASSERT_EQ(got, 8u);
        // The object id, then the attribute id, little-endian.
        EXPECT_EQ(value[0] | value[1] << 8 | value[2] << 16 | static_cast<uint32_t>(value[3]) << 24,
                  id);
        EXPECT_EQ(value[4] | value[5] << 8 | value[6] << 16 | static_cast<uint32_t>(value[7]) << 24,
                  a);
      }
      ASSERT_EQ(ODB_obj_close_ctx(context), ODB_OK);
    }
    EXPECT_EQ(code, ODB_E_NO_MORE);
    EXPECT_EQ(walked, c.objects);
    EXPECT_EQ(db.close(), ODB_OK);
  }
}

}  // namespace
