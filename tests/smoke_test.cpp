// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "test_support.h"

using namespace odb_test;

// Creates a database, checks that closing it empty leaves exactly the bytes of new_file_header(),
// then opens and closes the same file again.
TEST(Smoke, CreateCloseOpen) {
  scratch_dir dir;
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(dir.file("a.xdb"), ODB_INIT_CREATE, &db), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);
  EXPECT_EQ(read_file(dir.file("a.xdb")), new_file_header());
  ASSERT_EQ(open_db(dir.file("a.xdb"), 0, &db), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);
}
