// SPDX-License-Identifier: MIT
// Records whose headers overlap: a record with a header shorter than 22 bytes
// lets the next record begin inside its header, so the two share bytes. The
// library reads such files but must never rewrite either record, or the next
// open would walk the file differently.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace odb_test;

namespace {

// A at 148: header_size 4, data_size 4, so B begins at 156, inside A's
// header. A's data_size field (bytes 166..169) is B's object id, 4.
bytes overlapping_file() {
  bytes a(8, 0);
  put_u16(a, 0, 0x5BFB);
  put_u16(a, 2, 4);
  // bytes 4..7 of A are its data and also its flags and half its type
  bytes b = record(5, 4, 9, {0x42});
  bytes tail = record(5, 4, 0xFFFFFFFF, {});
  return concat({new_file_header(), a, b, tail});
}

TEST(OverlappingRecords, FileOpensAndReads) {
  scratch_dir dir;
  const std::string path = dir.file("overlap.xdb");
  write_file(path, overlapping_file());
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 5, 4, 0, &ctx), ODB_OK);
  uint8_t value = 0;
  uint32_t size = 1;
  EXPECT_EQ(ODB_obj_get_attribute(ctx, 9, 0, &value, &size), ODB_OK);
  EXPECT_EQ(value, 0x42);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

TEST(OverlappingRecords, RecordInsideAShortHeaderIsNeverRewritten) {
  scratch_dir dir;
  const std::string path = dir.file("overlap.xdb");
  write_file(path, overlapping_file());
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 5, 4, 0, &ctx), ODB_OK);
  // Deleting or resizing B would zero or rewrite A's data_size.
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 9, 0, nullptr, 0), ODB_E_BAD_RECORD);
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 9, 0, "xy", 2), ODB_E_BAD_RECORD);
  // Overwriting its data in place touches no header and is allowed.
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 9, 0, "z", 1), ODB_OK);
  // The removal deletes the object record, then refuses B and stops.
  EXPECT_EQ(ODB_obj_remove(ctx), ODB_E_BAD_RECORD);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);

  const bytes after = read_file(path);
  const bytes before = overlapping_file();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 178, after.begin()))
      << "A and B keep their header bytes";
  EXPECT_EQ(after[178], 'z');

  ASSERT_EQ(open_db(path, 0, &db), ODB_OK) << "the file walks as before";
  EXPECT_EQ(ODB_obj_create_ctx(db, 5, 4, 0, &ctx), ODB_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

TEST(OverlappingRecords, FreeSlotInsideAShortHeaderIsNotReused) {
  // B deleted already: a free slot of size 1 that a write must not take.
  bytes file = overlapping_file();
  put_u16(file, 156 + 4, 1);  // B's flags: deleted (A's type changes with it)
  put_u32(file, 156 + 6, 0);
  put_u32(file, 156 + 10, 4);  // B's object id must stay A's data_size
  put_u32(file, 156 + 14, 0);
  scratch_dir dir;
  const std::string path = dir.file("slot.xdb");
  write_file(path, file);
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 5, 4, 0, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 3, 0, "n", 1), ODB_OK);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
  EXPECT_EQ(file_size(path), static_cast<int64_t>(file.size() + 23)) << "appended, not reused";
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

}  // namespace
