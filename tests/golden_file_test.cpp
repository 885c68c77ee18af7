// SPDX-License-Identifier: MIT
// Files are the same on every CPU: one fixed scenario written through the
// public interface must give the bytes of the committed golden file
// (tests/golden/scenario.xdb), in every build (x86-64, s390x, 32-bit
// Windows), and every build reads that file back to the same objects. The
// scenario puts each header field to work with bytes that differ from one
// another (ids near 2^32, a value longer than 64 KiB), so that a field
// written in the CPU's own order, or a swapped pair of fields, changes the
// file: reused slots, deletions, a resize, an overwrite in place, several
// types, empty and long values.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

using namespace odb_test;

namespace {

#ifndef XFERDB_GOLDEN_FILE
#error "XFERDB_GOLDEN_FILE names the committed golden file"
#endif

using object_key = std::pair<uint32_t, uint32_t>;  // type, id
using attributes = std::map<uint32_t, bytes>;

bytes text(const char* s) { return bytes(s, s + std::char_traits<char>::length(s)); }

bytes every_byte_value() {
  bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// 0x10203 bytes: data_size 03 02 01 00 on disk.
bytes long_value() {
  bytes b(0x10203);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

void set(odb_object_ctx* ctx, uint32_t attribute, const bytes& value) {
  // A null data pointer would delete the attribute: an empty value needs one
  // that is not null.
  static const uint8_t none = 0;
  ASSERT_EQ(ODB_obj_set_attribute(ctx, attribute, 0, value.empty() ? &none : value.data(),
                                  static_cast<uint32_t>(value.size())),
            ODB_OK)
      << "attribute " << attribute;
}

void close_ctx(odb_object_ctx* ctx) { ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK); }

// The scenario. Each step notes what it leaves in the file.
void write_scenario(const std::string& path) {
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  odb_object_ctx* high = nullptr;
  ASSERT_EQ(ODB_obj_import(db, 7, 0xFFFFFFFE, &high), ODB_OK);
  set(high, 0xFFFFFFFE, bytes());               // an empty value
  set(high, 1, every_byte_value());             // 256 bytes, later resized
  set(high, 0x80000000, long_value());          // longer than 64 KiB

  uint32_t fresh = 0;
  odb_object_ctx* next = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 7, &fresh, &next), ODB_OK);
  ASSERT_EQ(fresh, 0xFFFFFFFFu);                // one more than 0xFFFFFFFE
  set(next, 2, text("abc"));
  set(next, 3, text("wxyz"));

  odb_object_ctx* doomed = nullptr;
  ASSERT_EQ(ODB_obj_import(db, 0xFFFFFFF0, 0x80000001, &doomed), ODB_OK);
  set(doomed, 5, text("hello"));

  odb_object_ctx* person = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 2, &fresh, &person), ODB_OK);
  ASSERT_EQ(fresh, 1u);
  set(person, 10, text("Alice"));

  // A deletion leaves a free slot of 3 bytes; the next 3-byte value takes it.
  ASSERT_EQ(ODB_obj_set_attribute(next, 2, 0, nullptr, 0), ODB_OK);
  set(person, 9, text("xyz"));
  // A resize: the 256-byte slot is freed, the 2 bytes are appended.
  set(high, 1, text("\x01\x02"));
  // The same size: overwritten in place.
  set(next, 3, text("WXYZ"));
  // A removal frees the object's own record (no data) and its 5-byte value;
  // the next object and its 5-byte value take both slots.
  ASSERT_EQ(ODB_obj_remove(doomed), ODB_OK);
  close_ctx(doomed);
  odb_object_ctx* later = nullptr;
  ASSERT_EQ(ODB_obj_import(db, 3, 0x12345678, &later), ODB_OK);
  set(later, 0x0A0B0C0D, text("olleh"));

  for (odb_object_ctx* ctx : {high, next, person, later}) close_ctx(ctx);
  ASSERT_EQ(db.close(), ODB_OK);
}

// What the scenario leaves, as the interface shows it after an open: each
// type's ids in walk order, each object's attributes.
struct expected_object {
  object_key key;
  attributes values;
};

std::vector<expected_object> expected_objects() {
  return {
      {{7, 0xFFFFFFFF}, {{3, text("WXYZ")}}},
      {{7, 0xFFFFFFFE},
       {{0xFFFFFFFE, bytes()}, {1, text("\x01\x02")}, {0x80000000, long_value()}}},
      {{2, 1}, {{10, text("Alice")}, {9, text("xyz")}}},
      {{3, 0x12345678}, {{0x0A0B0C0D, text("olleh")}}},
  };
}

std::vector<uint32_t> walk_type(odb_database* db, uint32_t type) {
  std::vector<uint32_t> ids;
  void* cursor = nullptr;
  uint32_t id = 0;
  while (ODB_obj_enum(db, &cursor, type, &id) == ODB_OK && ids.size() < 100) ids.push_back(id);
  return ids;
}

attributes read_attributes(odb_database* db, object_key key) {
  attributes found;
  odb_object_ctx* ctx = nullptr;
  if (ODB_obj_create_ctx(db, key.first, key.second, 0, &ctx) != ODB_OK) return found;
  uint32_t attribute = 0, size = 0;
  while (ODB_obj_attribute_enum(ctx, &attribute, &size) == ODB_OK && found.size() < 100) {
    bytes value(size);
    uint32_t got = size;
    EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute, 0, value.data(), &got), ODB_OK);
    EXPECT_EQ(got, size);
    found[attribute] = value;
  }
  ODB_obj_close_ctx(ctx);
  return found;
}

// Offset and values of the first byte where two images differ.
std::string first_difference(const bytes& actual, const bytes& expected) {
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  if (i == actual.size() && i == expected.size()) return "none";
  std::string s = "at offset " + std::to_string(i) + ": ";
  s += i < actual.size() ? std::to_string(actual[i]) : std::string("end of file");
  s += " written, ";
  s += i < expected.size() ? std::to_string(expected[i]) : std::string("end of file");
  return s + " in the golden file";
}

TEST(GoldenFile, TheScenarioWritesTheGoldenBytes) {
  scratch_dir dir;
  const std::string path = dir.file("scenario.xdb");
  write_scenario(path);
  if (HasFatalFailure()) return;
  const bytes golden = read_file(XFERDB_GOLDEN_FILE);
  const bytes written = read_file(path);
  if (written != golden) {
    // Kept beside the test program for a look with cmp or xferdb check.
    const std::string kept = executable_folder() + "golden_scenario.written.xdb";
    write_file(kept, written);
    FAIL() << "the file differs from " << XFERDB_GOLDEN_FILE << " "
           << first_difference(written, golden) << " (" << written.size() << " bytes against "
           << golden.size() << "; the written file is kept as " << kept << ")";
  }
}

TEST(GoldenFile, EveryBuildReadsTheGoldenFile) {
  scratch_dir dir;
  const std::string path = dir.file("golden.xdb");
  write_file(path, read_file(XFERDB_GOLDEN_FILE));
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_READ_ONLY), ODB_OK);
  std::map<uint32_t, std::vector<uint32_t>> walks;
  for (const expected_object& object : expected_objects()) {
    walks[object.key.first].push_back(object.key.second);
    EXPECT_EQ(read_attributes(db, object.key), object.values)
        << "object (" << object.key.first << ", " << object.key.second << ")";
  }
  for (const auto& [type, ids] : walks) EXPECT_EQ(walk_type(db, type), ids) << "type " << type;
  EXPECT_TRUE(walk_type(db, 0xFFFFFFF0).empty()) << "the removed object's type";
}

}  // namespace
