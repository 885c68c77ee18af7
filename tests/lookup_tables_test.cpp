// SPDX-License-Identifier: MIT
// The lookup tables answer "the first live match at or below this entry"
// without walking the list. Here every answer is compared with a plain walk
// of the list, on objects that grow past and shrink below the size at which
// their keys move into the key table, with duplicate keys from the file. And
// the open's load builds the same index and tables as adding one record at a
// time, on random and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "test_support.h"
#include "xferdb/core/memory.h"
#include "xferdb/store/database.h"
#include "xferdb/store/database_io.h"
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

// The live records of (type, id) in list order, by a walk of the list.
std::vector<odb::odb_record_entry*> walk_records(odb_database* db, uint32_t type, uint32_t id) {
  std::vector<odb::odb_record_entry*> found;
  for (odb::odb_record_entry* e = odb::odb_index_head(db->records); e != nullptr;
       e = odb::odb_index_next(db->records, *e)) {
    if (odb::odb_record_matches(*e, odb::odb_record_key{type, id, 0})) found.push_back(e);
  }
  return found;
}

void expect_slot_names(odb_database* db, uint32_t type, uint32_t id,
                       const std::vector<uint32_t>& sequences) {
  const std::string problem = object_slot_problem(db, type, id, sequences);
  EXPECT_TRUE(problem.empty()) << problem;
}

void expect_slot_names_the_live_records(odb_database* db, uint32_t type, uint32_t id) {
  auto live = live_sequences(db);
  expect_slot_names(db, type, id, live[{type, id}]);
}

// The next lookup goes through the pages and their table, not the object or
// the page used last.
void forget_last_object(odb_database* db) {
  db->lookup.last_object = nullptr;
  db->lookup.objects.last_page = nullptr;
  db->lookup.objects.directories.last = odb::odb_word_slot{};
}

// A random file: objects of three types whose records mostly lie together,
// some spread out or stored twice, deleted slots with and without their key,
// longer headers, objects with more records than the key table threshold, and
// attributes without an object record.
bytes random_file(std::mt19937& rng) {
  bytes file = new_file_header();
  auto add = [&](const bytes& r) { file.insert(file.end(), r.begin(), r.end()); };
  const int objects = 1 + static_cast<int>(rng() % 40);
  for (int o = 0; o < objects; ++o) {
    const uint32_t type = 1 + rng() % 3;
    const uint32_t id = rng() % 5 == 0 ? rng() : 1 + rng() % 12;
    if (rng() % 6 != 0) add(record(type, id, 0xFFFFFFFF, {}));
    const uint32_t attributes = rng() % 8 == 0 ? 17 + rng() % 10 : rng() % 6;
    for (uint32_t a = 0; a < attributes; ++a) {
      const bytes value(rng() % 5, static_cast<uint8_t>(a));
      const uint32_t attribute = rng() % 10 == 0 ? 1 : 1 + a;
      if (rng() % 9 == 0) {
        // A deleted slot, keyed or zeroed, or a longer header.
        bytes r = rng() % 2 ? record(0, 0, 0, value, 1) : record(type, id, attribute, value, 1);
        add(r);
      } else if (rng() % 15 == 0) {
        bytes r = record_header(type, id, attribute, static_cast<uint32_t>(value.size()), 0, 26);
        r.insert(r.end(), 4, 0);
        r.insert(r.end(), value.begin(), value.end());
        add(r);
      } else {
        add(record(type, id, attribute, value));
      }
    }
  }
  return file;
}

// The same records added one at a time, as writes add them, make the same
// index and tables as the open's load of the file: the same entries, the same
// answer to every key of interest (those of every `stride`-th record), the
// same greatest ids and free slots.
void expect_load_equals_adding_one_at_a_time(odb_database* db, const bytes& image,
                                             std::size_t stride) {
  auto* one_by_one = static_cast<odb_database*>(odb::odb_alloc_zeroed(sizeof(odb_database)));
  struct release {
    odb_database* db;
    ~release() {
      odb::odb_free_entries(db);
      odb::odb_release(db);
    }
  } released{one_by_one};
  const file_walk walk = odb_test::walk_records(image);
  ASSERT_TRUE(walk.complete);
  for (const odb::odb_record_entry& e : walk.records) odb::odb_add_entry(one_by_one, e);

  expect_same_index(index_entries(db), index_entries(one_by_one));
  std::vector<odb::odb_record_key> keys;
  for (uint32_t type = 0; type <= 3; ++type) {
    keys.push_back({type, 0, 0});
    keys.push_back({type, 0, 0xFFFFFFFF});
    for (std::size_t i = 0; i < walk.records.size(); i += stride) {
      const odb::odb_record_entry& e = walk.records[i];
      keys.push_back({type, e.object_id, 0});
      keys.push_back({type, e.object_id, e.attribute_id});
      if (stride == 1) keys.push_back({type, 0, e.attribute_id});
    }
  }
  for (const odb::odb_record_key& key : keys) {
    std::vector<uint32_t> loaded, added;
    for (odb::odb_record_entry* e = odb::odb_find_first(db, key); e != nullptr;
         e = odb::odb_find_next(db, *e, key)) {
      loaded.push_back(e->sequence);
    }
    for (odb::odb_record_entry* e = odb::odb_find_first(one_by_one, key); e != nullptr;
         e = odb::odb_find_next(one_by_one, *e, key)) {
      added.push_back(e->sequence);
    }
    ASSERT_EQ(loaded, added) << "key (" << key.object_type << ", " << key.object_id << ", "
                             << key.attribute_id << ")";
  }
  // Both name each object's records the same way, a run or a group, and
  // both name them right.
  auto live = live_sequences(db);
  for (uint32_t type = 0; type <= 3; ++type) {
    for (std::size_t i = 0; i < walk.records.size(); i += stride) {
      const uint32_t id = walk.records[i].object_id;
      if (id == 0) continue;  // the wildcard of a lookup, never an object's own
      ASSERT_EQ(shape_of(db, type, id), shape_of(one_by_one, type, id))
          << "object (" << type << ", " << id << ")";
      expect_slot_names(db, type, id, live[{type, id}]);
    }
  }
  for (uint32_t type = 0; type <= 3; ++type) {
    EXPECT_EQ(odb::odb_lookup_greatest_object_id(db->lookup, db->records, type),
              odb::odb_lookup_greatest_object_id(one_by_one->lookup, one_by_one->records, type));
  }
  for (uint32_t size = 0; size <= 8; ++size) {
    const odb::odb_record_entry* a = odb::odb_lookup_free_slot(db->lookup, db->records, size);
    const odb::odb_record_entry* b =
        odb::odb_lookup_free_slot(one_by_one->lookup, one_by_one->records, size);
    ASSERT_EQ(a == nullptr, b == nullptr) << "free slot of size " << size;
    if (a != nullptr) {
      EXPECT_EQ(a->sequence, b->sequence) << "free slot of size " << size;
    }
  }
}

TEST(LookupTables, TheOpensLoadEqualsAddingOneRecordAtATime) {
  scratch_dir dir;
  const std::string path = dir.file("load.xdb");
  int opened = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    bytes image = random_file(rng);
    if (seed % 3 == 0) {
      // Damage: a byte changed or the file cut short; what still opens must load the same.
      if (rng() % 2) {
        image[148 + rng() % (image.size() - 148)] = static_cast<uint8_t>(rng());
      } else {
        image.resize(148 + rng() % (image.size() - 147));
      }
    }
    write_file(path, image);
    odb_database* db = nullptr;
    if (open_db(path, ODB_INIT_READ_ONLY, &db) != ODB_OK) continue;
    ++opened;

    expect_load_equals_adding_one_at_a_time(db, image, 1);
    if (HasFatalFailure()) return;
    ASSERT_EQ(ODB_close(db), ODB_OK);
  }
  EXPECT_GT(opened, 200);
}

// Files larger than the part of them from which the open sizes its tables,
// whose first records tell the number of objects right or mislead it both
// ways: the load still equals adding the records one at a time, also where
// the tables grow past the estimate and past the sizes at which the load
// fetches slots ahead.
TEST(LookupTables, TheOpensLoadEqualsAddingOneRecordAtATimeOnLargeFiles) {
  struct layout {
    const char* name;
    uint32_t lead_objects;     // objects at the start of the file
    uint32_t lead_value;       // with one attribute of this size each
    uint32_t objects;          // objects after them
    uint32_t damage;           // 1: a byte changed somewhere in the file
  };
  const layout layouts[] = {
      {"dense start, few objects after", 20000, 0, 2000, 0},
      {"sparse start, many objects after", 100, 8192, 50000, 0},
      {"even throughout", 0, 0, 40000, 0},
      {"even throughout, damaged", 0, 0, 40000, 1},
  };
  scratch_dir dir;
  const std::string path = dir.file("large.xdb");
  for (const layout& l : layouts) {
    SCOPED_TRACE(l.name);
    std::mt19937 rng(l.objects + l.lead_objects);
    bytes image = new_file_header();
    auto add = [&](const bytes& r) { image.insert(image.end(), r.begin(), r.end()); };
    uint32_t next_id = 1;
    for (uint32_t o = 0; o < l.lead_objects; ++o) {
      add(record(1, next_id, 0xFFFFFFFF, {}));
      if (l.lead_value > 0) add(record(1, next_id, 1, bytes(l.lead_value, 7)));
      ++next_id;
    }
    for (uint32_t o = 0; o < l.objects; ++o) {
      // Ids mostly in runs, with gaps, a few anywhere; two types; now and
      // then more records than an object holds in place, a key stored
      // twice, or a deleted slot.
      if (rng() % 50 == 0) next_id += 1 + rng() % 40;
      const uint32_t type = 1 + (rng() % 8 == 0 ? 1 : 0);
      const uint32_t id = rng() % 100 == 0 ? rng() : next_id++;
      add(record(type, id, 0xFFFFFFFF, {}));
      const uint32_t attributes = rng() % 20 == 0 ? 6 + rng() % 14 : rng() % 5;
      for (uint32_t a = 1; a <= attributes; ++a) {
        const bytes value(rng() % 6, static_cast<uint8_t>(a));
        if (rng() % 30 == 0) {
          add(record(type, id, a, value, 1));
        } else {
          add(record(type, id, rng() % 25 == 0 ? 1 : a, value));
        }
      }
    }
    if (l.damage != 0) image[148 + rng() % (image.size() - 148)] ^= 0x5A;
    write_file(path, image);
    odb_database* db = nullptr;
    const uint32_t code = open_db(path, ODB_INIT_READ_ONLY, &db);
    if (l.damage != 0 && code != ODB_OK) continue;
    ASSERT_EQ(code, ODB_OK);
    expect_load_equals_adding_one_at_a_time(db, image, 97);
    ASSERT_EQ(ODB_close(db), ODB_OK);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

// Each object slot keeps where the object's records began in the file: a
// view fetches those bytes ahead while it checks the run's entries, on pages
// larger than the caches. The hint is set whenever an object gains its first
// live record; a view answers the same whatever it holds.
TEST(LookupTables, OffsetHintIsSetAndViewsNeverDependOnIt) {
  // Enough objects for the view to fetch ahead.
  constexpr uint32_t kObjects = 17000;
  bytes file = new_file_header();
  auto add = [&](const bytes& r) { file.insert(file.end(), r.begin(), r.end()); };
  for (uint32_t id = 1; id <= kObjects; ++id) {
    add(record(6, id, 0xFFFFFFFF, {}));
    if (id % 3 != 0) add(record(6, id, 1, bytes{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}));
  }
  scratch_dir dir;
  const std::string path = dir.file("hints.xdb");
  write_file(path, file);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  ASSERT_GE(db->lookup.objects.store.count * odb::ODB_PAGE_IDS, kObjects);

  auto slot_of = [&](uint32_t id) {
    return odb::odb_find_object_slot(db->lookup.objects, 6, id);
  };
  auto object_record = [&](uint32_t id) {
    return odb::odb_find_first(db, odb::odb_record_key{6, id, 0xFFFFFFFF});
  };
  // Every object's hint names its first record, the object record here, and
  // its records are a run from there.
  for (uint32_t id = 1; id <= kObjects; ++id) {
    const odb::odb_object_slot* slot = slot_of(id);
    ASSERT_NE(slot, nullptr) << "object " << id;
    const odb::odb_record_entry* first = object_record(id);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(slot->offset_hint, static_cast<uint32_t>(first->record_offset) + 1) << "object " << id;
    ASSERT_FALSE(odb::odb_records_are_group(slot->records)) << "object " << id;
    ASSERT_EQ(odb::odb_run_of(slot->records).first, first->sequence) << "object " << id;
  }

  // Views answer alike with hints that are none, out of range, or of
  // another object.
  std::mt19937 rng(7);
  auto check_reads = [&](const char* what) {
    SCOPED_TRACE(what);
    for (int n = 0; n < 300; ++n) {
      const uint32_t id = 1 + rng() % kObjects;
      forget_last_object(db);
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, 6, id, 0, &ctx), ODB_OK) << id;
      uint8_t value[4] = {};
      uint32_t size = sizeof value;
      const uint32_t code = ODB_obj_get_attribute(ctx, 1, 0, value, &size);
      if (id % 3 == 0) {
        EXPECT_EQ(code, ODB_E_ATTRIBUTE_NOT_FOUND) << id;
      } else {
        ASSERT_EQ(code, ODB_OK) << id;
        ASSERT_EQ(size, 2u);
        EXPECT_EQ(value[0] | value[1] << 8, static_cast<int>(id & 0xFFFF)) << id;
      }
      EXPECT_EQ(attribute_walk(ctx).size(), id % 3 == 0 ? 0u : 1u) << id;
      ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    }
  };
  check_reads("the hints as set");
  // Each hint is tried against the file's length.
  const uint32_t length = static_cast<uint32_t>(file.size());
  const std::pair<const char*, uint32_t (*)(uint32_t, uint32_t)> hints[] = {
      {"no hint", [](uint32_t, uint32_t) { return 0u; }},
      {"just past the end", [](uint32_t, uint32_t bound) { return bound + 1; }},
      {"far out of range", [](uint32_t, uint32_t) { return 0xFFFFFFFFu; }},
      {"another object's", [](uint32_t id, uint32_t bound) { return (id * 7919u) % bound + 1; }},
  };
  for (const auto& [what, hint] : hints) {
    for (uint32_t id = 1; id <= kObjects; ++id) slot_of(id)->offset_hint = hint(id + 1, length);
    check_reads(what);
  }

  // An object removed and made again: its hint names the new record.
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 6, 5, 0, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(slot_of(5)->records, 0u) << "a removed object has no records";
  ASSERT_EQ(ODB_obj_import(db, 6, 5, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  ASSERT_NE(slot_of(5), nullptr);
  EXPECT_EQ(slot_of(5)->offset_hint, static_cast<uint32_t>(object_record(5)->record_offset) + 1);
  expect_slot_names_the_live_records(db, 6, 5);
}

namespace {

// Every object slot names its live records exactly, and every object's
// context (taken through the pages, not the object used last) answers as a
// walk of the list: whether it exists, its attribute walk, and each
// attribute's value.
void expect_views_equal_the_list(odb_database* db, uint32_t type, uint32_t objects,
                                 uint32_t attributes) {
  for (uint32_t id = 1; id <= objects; ++id) {
    SCOPED_TRACE(::testing::Message() << "object " << id);
    expect_slot_names_the_live_records(db, type, id);
    const std::vector<odb::odb_record_entry*> live = walk_records(db, type, id);
    bool exists = false;
    for (const odb::odb_record_entry* e : live) exists = exists || e->attribute_id == 0xFFFFFFFFu;
    forget_last_object(db);
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db, type, id, 0, &ctx), exists ? ODB_OK : ODB_E_OBJECT_NOT_FOUND);
    if (!exists) continue;
    std::vector<attribute_item> want;
    for (const odb::odb_record_entry* e : live) {
      if (e->attribute_id != 0xFFFFFFFFu) want.emplace_back(e->attribute_id, e->data_size);
    }
    EXPECT_EQ(attribute_walk(ctx), want);
    for (uint32_t a = 1; a <= attributes; ++a) {
      const odb::odb_record_entry* entry = nullptr;
      for (const odb::odb_record_entry* e : live) {
        if (e->attribute_id == a) {
          entry = e;
          break;
        }
      }
      uint8_t got[64] = {};
      uint32_t size = sizeof got;
      const uint32_t code = ODB_obj_get_attribute(ctx, a, 0, got, &size);
      if (entry == nullptr) {
        EXPECT_EQ(code, ODB_E_ATTRIBUTE_NOT_FOUND) << "attribute " << a;
        continue;
      }
      ASSERT_EQ(code, ODB_OK) << "attribute " << a;
      ASSERT_EQ(size, entry->data_size) << "attribute " << a;
      uint8_t expected[64] = {};
      odb::odb_read_at(db, odb::odb_data_offset(*entry), expected, size);
      EXPECT_EQ(std::memcmp(got, expected, size), 0) << "attribute " << a;
    }
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  }
}

}  // namespace

TEST(LookupTables, ViewsFromTheHintsFollowEveryChangeOfTheObjectsRecords) {
  // Object id has id % 10 attributes, back to back after its object record:
  // from none to more than a view holds, across the number that fits in its
  // group's own room.
  constexpr uint32_t kType = 4;
  constexpr uint32_t kObjects = 30;
  constexpr uint32_t kAttributes = 12;
  bytes file = new_file_header();
  auto add = [&](const bytes& r) { file.insert(file.end(), r.begin(), r.end()); };
  auto value = [](uint32_t id, uint32_t a, uint32_t size, uint8_t version) {
    bytes v(size);
    for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(id * 31 + a * 7 + i + version);
    return v;
  };
  for (uint32_t id = 1; id <= kObjects; ++id) {
    add(record(kType, id, 0xFFFFFFFF, {}));
    for (uint32_t a = 1; a <= id % 10; ++a) {
      add(record(kType, id, a, value(id, a, 4 + a, 0)));
      // Some objects have a deleted record among theirs, which keeps its key.
      if (a == 1 && id % 4 == 3) add(record(kType, id, 2, value(id, 2, 3, 9), 1));
    }
  }
  scratch_dir dir;
  const std::string path = dir.file("views.xdb");
  write_file(path, file);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  {
    SCOPED_TRACE("as loaded");
    expect_views_equal_the_list(db, kType, kObjects, kAttributes);
  }

  auto context = [&](uint32_t id) {
    odb_object_ctx* ctx = nullptr;
    EXPECT_EQ(ODB_obj_create_ctx(db, kType, id, 0, &ctx), ODB_OK) << id;
    return ctx;
  };
  auto set = [&](uint32_t id, uint32_t a, const bytes* data) {
    odb_object_ctx* ctx = context(id);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ODB_obj_set_attribute(ctx, a, 0, data == nullptr ? nullptr : data->data(),
                                    data == nullptr ? 0 : static_cast<uint32_t>(data->size())),
              ODB_OK);
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  };
  const bytes same_size_3 = value(3, 2, 6, 1);
  const bytes resized_4 = value(4, 1, 20, 1);
  const bytes fresh_5 = value(5, 11, 9, 1);
  const bytes into_slot_12 = value(12, 10, 4 + 2, 1);  // the size of object 2's attribute 2
  const bytes grown_6 = value(6, 7, 3, 1);
  const bytes again_8 = value(8, 1, 2, 1);
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a value overwritten in place", [&] { set(3, 2, &same_size_3); }},
      {"a value of a new size, moved to the end", [&] { set(4, 1, &resized_4); }},
      {"a new attribute, away from the others", [&] { set(5, 11, &fresh_5); }},
      {"an attribute deleted", [&] { set(9, 4, nullptr); }},
      {"the oldest attribute deleted", [&] { set(7, 1, nullptr); }},
      {"a deleted record's slot taken by another object",
       [&] {
         set(2, 2, nullptr);
         set(12, 10, &into_slot_12);
       }},
      {"past the records a view holds and back",
       [&] {
         set(6, 7, &grown_6);
         set(6, 8, &grown_6);
         set(6, 8, nullptr);
       }},
      {"an object removed and made again",
       [&] {
         odb_object_ctx* ctx = context(8);
         ASSERT_NE(ctx, nullptr);
         ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
         ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
         ASSERT_EQ(ODB_obj_import(db, kType, 8, &ctx), ODB_OK);
         ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
         set(8, 1, &again_8);
       }},
      {"an object removed", [&] {
         odb_object_ctx* ctx = context(10 + 7);
         ASSERT_NE(ctx, nullptr);
         ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
         ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    expect_views_equal_the_list(db, kType, kObjects, kAttributes);
  }
  // And the same after the file is opened again.
  ASSERT_EQ(db.close(), ODB_OK);
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  SCOPED_TRACE("opened again");
  expect_views_equal_the_list(db, kType, kObjects, kAttributes);
}

// An object whose records lie up to 16 entries apart is a run, one whose
// records lie further apart a group: at spans on both sides of the limit the
// load names its records as adding them one at a time does, and every change
// after (the last or the first record deleted, a free slot inside the span
// taken, a record appended far away, the object removed) leaves its slot
// naming exactly its live records, and its views equal to a walk of the list.
TEST(LookupTables, RunsAndGroupsAtTheLimitOfARunFollowEveryChange) {
  constexpr uint32_t kType = 1;
  constexpr uint32_t kObject = 1;
  const uint32_t spans[] = {1, 2, 15, 16, 17, 40};
  scratch_dir dir;
  for (const uint32_t span : spans) {
    SCOPED_TRACE("records " + std::to_string(span) + " entries apart");
    // The object's record first, its attribute last, other objects' records
    // between.
    bytes file = new_file_header();
    auto add = [&](const bytes& r) { file.insert(file.end(), r.begin(), r.end()); };
    add(record(kType, kObject, 0xFFFFFFFF, {}));
    const uint32_t fillers = span >= 2 ? span - 2 : 0;
    for (uint32_t i = 0; i < fillers; ++i) add(record(kType, 100 + i, 1, bytes(4, 9)));
    if (span >= 2) add(record(kType, kObject, 1, bytes(4, 1)));
    const std::string path = dir.file("span-" + std::to_string(span) + ".xdb");
    write_file(path, file);
    handle db;
    ASSERT_EQ(db.open(path, 0), ODB_OK);
    expect_load_equals_adding_one_at_a_time(db, file, 1);
    const slot_shape loaded = shape_of(db, kType, kObject);
    if (span <= odb::ODB_RUN_MAX_SPAN) {
      EXPECT_EQ(loaded, (slot_shape{false, {0, span - 1}}));
    } else {
      EXPECT_EQ(loaded, (slot_shape{true, {0, span - 1}}));
    }

    auto check = [&](const char* what) {
      SCOPED_TRACE(what);
      expect_slot_names_the_live_records(db, kType, kObject);
      expect_views_equal_the_list(db, kType, kObject, 3);
      for (uint32_t i = 0; i < fillers; ++i) expect_slot_names_the_live_records(db, kType, 100 + i);
    };
    auto set = [&](uint32_t id, uint32_t attribute, const bytes* value) {
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, kType, id, 0, &ctx), ODB_OK) << id;
      ASSERT_EQ(ODB_obj_set_attribute(ctx, attribute, 0, value == nullptr ? nullptr : value->data(),
                                      value == nullptr ? 0 : static_cast<uint32_t>(value->size())),
                ODB_OK);
      ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    };
    const bytes four(4, 5);
    if (span >= 2) {
      set(kObject, 1, nullptr);
      check("the last record deleted");
      if (span <= odb::ODB_RUN_MAX_SPAN) {
        EXPECT_EQ(shape_of(db, kType, kObject), (slot_shape{false, {0, 0}})) << "the run shrinks";
      }
      set(kObject, 1, &four);  // into its own slot again
      check("the deleted record's slot taken again");
    }
    if (fillers > 0) {
      // A filler of the middle of the span gives its slot to a new attribute.
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, kType, 100 + fillers / 2, 0, &ctx), ODB_E_OBJECT_NOT_FOUND);
      ASSERT_EQ(ODB_obj_import(db, kType, 100 + fillers / 2, &ctx), ODB_OK);
      ASSERT_EQ(ODB_obj_set_attribute(ctx, 1, 0, nullptr, 0), ODB_OK);
      ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
      set(kObject, 2, &four);
      check("a free slot inside the span taken");
      EXPECT_EQ(shape_of(db, kType, kObject).group, span > odb::ODB_RUN_MAX_SPAN)
          << "a record inside the span keeps a run a run";
    }
    const bytes far(7, 3);
    set(kObject, 3, &far);
    check("a record appended after the span");
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db, kType, kObject, 0, &ctx), ODB_OK);
    ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    check("the object removed");
    ASSERT_EQ(db.close(), ODB_OK);
  }
}

// A run is 27 bits of its first sequence and 4 of its span in one word:
// every run that fits comes back as it went in, and sequences past what 27
// bits hold, or spans past 16 entries, do not fit (their objects take a
// group).
TEST(LookupTables, RunsFitTheirWordUpToTheirLimits) {
  constexpr uint32_t kLastFirst = odb::ODB_RUN_FIRST_MASK - 2;  // first + 1 must fit
  const struct {
    uint32_t first;
    uint32_t last;
    bool fits;
  } cases[] = {
      {0, 0, true},
      {0, odb::ODB_RUN_MAX_SPAN - 1, true},
      {0, odb::ODB_RUN_MAX_SPAN, false},
      {1000, 1000 + odb::ODB_RUN_MAX_SPAN - 1, true},
      {kLastFirst - 15, kLastFirst, true},
      {kLastFirst, kLastFirst, true},
      {kLastFirst + 1, kLastFirst + 1, false},
      {0x7FFFFFFEu, 0x7FFFFFFEu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("run " + std::to_string(c.first) + " to " + std::to_string(c.last));
    ASSERT_EQ(odb::odb_run_fits(c.first, c.last), c.fits);
    if (!c.fits) continue;
    const uint32_t records = odb::odb_run_records(c.first, c.last);
    EXPECT_NE(records, 0u);
    EXPECT_FALSE(odb::odb_records_are_group(records));
    EXPECT_EQ(odb::odb_run_of(records).first, c.first);
    EXPECT_EQ(odb::odb_run_of(records).last, c.last);
  }
  EXPECT_TRUE(odb::odb_records_are_group(odb::odb_group_records(0)));
  EXPECT_EQ(odb::odb_group_number(odb::odb_group_records(0x7FFFFFFFu)), 0x7FFFFFFFu);
}
