// The lookup tables answer "the first live match at or below this entry"
// without walking the list. Here every answer is compared with a plain walk
// of the list, on objects that grow past and shrink below the size at which
// their keys move into the key table, with duplicate keys from the file.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "test_support.h"
#include "xferdb/store/database.h"
#include "xferdb/store/record_store.h"

using namespace odb_test;

namespace {

odb::odb_record_entry* walk_find(odb_database* db, odb::odb_record_entry* start,
                                 const odb::odb_record_key& key) {
  for (odb::odb_record_entry* e = start; e != nullptr; e = odb::odb_index_next(db->records, *e)) {
    if (odb::odb_record_matches(*e, key)) return e;
  }
  return nullptr;
}

// Compares the fast answer with the walk for every key of interest, from the
// head and from a spread of start entries.
void expect_same_answers(odb_database* db, const std::vector<odb::odb_record_key>& keys,
                         std::mt19937& rng) {
  const uint32_t count = db->records.count;
  std::vector<odb::odb_record_entry*> starts{odb::odb_index_head(db->records)};
  for (int i = 0; i < 6 && count > 0; ++i) starts.push_back(odb::odb_index_at(db->records, rng() % count));
  for (const odb::odb_record_key& key : keys) {
    for (odb::odb_record_entry* start : starts) {
      ASSERT_EQ(odb::odb_find_record(db, start, key), walk_find(db, start, key))
          << "key (" << key.object_type << ", " << key.object_id << ", " << key.attribute_id
          << ") from entry " << (start ? static_cast<int64_t>(start->sequence) : -1);
    }
  }
}

// Object (3, 1) with 20 attributes, two of them stored twice (the format
// allows duplicate keys), and object (3, 2) with 3.
bytes file_with_duplicates() {
  bytes file = new_file_header();
  auto add = [&](const bytes& r) { file.insert(file.end(), r.begin(), r.end()); };
  add(record(3, 1, 0xFFFFFFFF, {}));
  for (uint32_t a = 1; a <= 20; ++a) add(record(3, 1, a, bytes(a % 5, static_cast<uint8_t>(a))));
  add(record(3, 1, 4, {9, 9}));
  add(record(3, 1, 7, {}));
  add(record(3, 2, 0xFFFFFFFF, {}));
  for (uint32_t a = 1; a <= 3; ++a) add(record(3, 2, a, {1}));
  return file;
}

TEST(LookupTables, AnswersEqualAWalkOfTheList) {
  scratch_dir dir;
  const std::string path = dir.file("lookup.xdb");
  write_file(path, file_with_duplicates());
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);

  std::vector<odb::odb_record_key> keys;
  for (uint32_t id : {0u, 1u, 2u, 3u}) {
    for (uint32_t a = 0; a <= 24; ++a) keys.push_back({3, id, a});
    keys.push_back({3, id, 0xFFFFFFFF});
  }
  keys.push_back({0, 0, 0});
  keys.push_back({0, 0, 0xFFFFFFFF});

  std::mt19937 rng(7);
  expect_same_answers(db, keys, rng);

  odb_object_ctx* contexts[3] = {};
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &contexts[1]), ODB_OK);
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 2, 0, &contexts[2]), ODB_OK);
  for (int step = 0; step < 3000; ++step) {
    const uint32_t which = 1 + rng() % 2;
    const uint32_t attribute = 1 + rng() % 24;
    const uint32_t action = rng() % 10;
    if (action < 4) {
      ASSERT_EQ(ODB_obj_set_attribute(contexts[which], attribute, 0, nullptr, 0), ODB_OK);
    } else if (action < 9) {
      const bytes value(rng() % 4, static_cast<uint8_t>(step));
      ASSERT_EQ(ODB_obj_set_attribute(contexts[which], attribute, 0, value.data(),
                                      static_cast<uint32_t>(value.size())),
                ODB_OK);
    } else if (rng() % 8 == 0) {
      ASSERT_EQ(ODB_obj_remove(contexts[which]), ODB_OK);
      odb_object_ctx* again = nullptr;
      ASSERT_EQ(ODB_obj_close_ctx(contexts[which]), ODB_OK);
      ASSERT_EQ(ODB_obj_import(db, 3, which, &again), ODB_OK);
      contexts[which] = again;
    }
    expect_same_answers(db, keys, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_EQ(ODB_obj_close_ctx(contexts[1]), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(contexts[2]), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);
}

}  // namespace
