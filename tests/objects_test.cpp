// SPDX-License-Identifier: MIT
// Objects and contexts: the id rule of ODB_obj_new, import, context lookups,
// removal, the argument and handle tests of the six object calls, read-only
// handles and failed allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "xferdb/core/call_frame.h"
#include "xferdb/objects/object_context.h"
#include "xferdb/store/database.h"
#include "xferdb/store/record_store.h"

using namespace odb_test;
using odb::odb_record_entry;

namespace {

constexpr uint32_t OBJ = ODB_ATTR_OBJECT;
constexpr uint32_t kIdSentinel = 0xA5A5A5A5u;

odb_object_ctx* ctx_sentinel() {
  return reinterpret_cast<odb_object_ctx*>(static_cast<uintptr_t>(0x5A5A5A50u));
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The length of the file once the handle's buffered writes have reached it.
int64_t flushed_length(odb_database* db, const std::string& path) {
  EXPECT_TRUE(db->stream.flush());
  return file_size(path);
}

using record_key = std::tuple<uint32_t, uint32_t, uint32_t>;

// The keys of the live records of the index, in list order.
std::vector<record_key> live_keys(odb_database* db) {
  std::vector<record_key> keys;
  for (const odb_record_entry& e : index_entries(db)) {
    if ((e.flags & 1) == 0) keys.emplace_back(e.object_type, e.object_id, e.attribute_id);
  }
  return keys;
}

std::vector<record_key> without_object(std::vector<record_key> keys, uint32_t type, uint32_t id) {
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [&](const record_key& k) {
                              return std::get<0>(k) == type && (id == 0 || std::get<1>(k) == id);
                            }),
             keys.end());
  return keys;
}

// ODB_obj_create_ctx finds the object (and closes the context again).
bool object_exists(odb_database* db, uint32_t type, uint32_t id) {
  odb_object_ctx* ctx = ctx_sentinel();
  const uint32_t code = ODB_obj_create_ctx(db, type, id, 0, &ctx);
  if (code == ODB_OK) {
    EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    return true;
  }
  EXPECT_EQ(code, ODB_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(ctx, nullptr) << "the context variable after a failed lookup";
  return false;
}

uint32_t import_object(odb_database* db, uint32_t type, uint32_t id) {
  odb_object_ctx* ctx = nullptr;
  const uint32_t code = ODB_obj_import(db, type, id, &ctx);
  if (code == ODB_OK) {
    EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  }
  return code;
}

void set_attribute(odb_database* db, uint32_t type, uint32_t id, uint32_t attribute,
                   const std::string& value) {
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, type, id, 0, &ctx), ODB_OK);
  EXPECT_EQ(ODB_obj_set_attribute(ctx, attribute, 0, value.data(),
                                  static_cast<uint32_t>(value.size())),
            ODB_OK);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
}

// The value of an attribute, or the result code when it cannot be read.
std::string attribute_value(odb_object_ctx* ctx, uint32_t attribute) {
  char buffer[64] = {};
  uint32_t size = sizeof buffer;
  const uint32_t code = ODB_obj_get_attribute(ctx, attribute, 0, buffer, &size);
  if (code != ODB_OK) return "code " + std::to_string(code);
  return std::string(buffer, std::min<uint32_t>(size, sizeof buffer));
}

}  // namespace

// ---------------------------------------------------------------------------
// The id rule of ODB_obj_new.

namespace {

enum class op { make, import, remove, reopen };

struct id_step {
  op what;
  uint32_t type;
  uint32_t id;    // make: the id expected; import, remove: the object's id
  uint32_t code;  // expected result
};

id_step make(uint32_t type, uint32_t expected_id) { return {op::make, type, expected_id, ODB_OK}; }
id_step make_refused(uint32_t type, uint32_t code) { return {op::make, type, 0, code}; }
id_step import(uint32_t type, uint32_t id) { return {op::import, type, id, ODB_OK}; }
id_step remove(uint32_t type, uint32_t id) { return {op::remove, type, id, ODB_OK}; }
id_step reopen() { return {op::reopen, 0, 0, ODB_OK}; }

struct id_case {
  const char* name;
  std::vector<id_step> steps;
};

void run_id_step(handle& db, const std::string& path, const id_step& s) {
  switch (s.what) {
    case op::make: {
      const std::vector<odb_record_entry> before = index_entries(db);
      const int64_t length = flushed_length(db, path);
      uint32_t id = kIdSentinel;
      odb_object_ctx* ctx = ctx_sentinel();
      const uint32_t code = ODB_obj_new(db, s.type, &id, &ctx);
      ASSERT_EQ(code, s.code);
      if (code != ODB_OK) {
        // Refused: the caller's variables, the index and the file as they were.
        EXPECT_EQ(id, kIdSentinel);
        EXPECT_EQ(ctx, ctx_sentinel());
        expect_same_index(index_entries(db), before);
        EXPECT_EQ(flushed_length(db, path), length);
        return;
      }
      EXPECT_EQ(id, s.id);
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(ctx->tag, 0x5BFB);
      EXPECT_EQ(ctx->database, static_cast<odb_database*>(db));
      EXPECT_EQ(ctx->object_type, s.type);
      EXPECT_EQ(ctx->object_id, id);
      EXPECT_EQ(ctx->cursor, 0u);
      EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
      // One empty object record more, at the end of the file or in a free slot
      // of data size 0.
      const odb_record_entry* found =
          odb::odb_find_first(db, odb::odb_record_key{s.type, s.id, OBJ});
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->data_size, 0u);
      const bool reused = index_entries(db).size() == before.size();
      EXPECT_EQ(flushed_length(db, path), reused ? length : length + 22);
      return;
    }
    case op::import:
      ASSERT_EQ(import_object(db, s.type, s.id), s.code);
      return;
    case op::remove: {
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, s.type, s.id, 0, &ctx), ODB_OK);
      EXPECT_EQ(ODB_obj_remove(ctx), s.code);
      EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
      return;
    }
    case op::reopen:
      ASSERT_EQ(db.close(), ODB_OK);
      ASSERT_EQ(db.open(path, 0), ODB_OK);
      return;
  }
}

}  // namespace

TEST(ObjectIds, SequencesOfNewIds) {
  const uint32_t top = 0xFFFFFFFFu;
  const id_case cases[] = {
      {"a new database: type 1 starts at 0xFFFFFFFF, then 1, 2, 3",
       {make(1, top), make(1, 1), make(1, 2), make(1, 3)}},
      {"type 2 first leaves the first id of type 1 alone",
       {make(2, 1), make(2, 2), make(1, top), make(1, 1), make(2, 3)}},
      {"other types start at 1", {make(0, 1), make(0, 2), make(7, 1), make(0xFFFFFFFFu, 1)}},
      {"a database opened from an empty file: type 1 starts at 1",
       {reopen(), make(1, 1), make(1, 2)}},
      {"opened again before type 1 was used", {make(2, 1), reopen(), make(1, 1)}},
      {"opened from a file with objects of type 1",
       {import(1, 4), import(1, 2), reopen(), make(1, 5)}},
      {"gaps are not filled and other types do not count",
       {import(5, 1), import(5, 2), import(5, 7), import(6, 9), make(5, 8), make(6, 10)}},
      {"ids compare unsigned", {import(5, 0x80000000u), make(5, 0x80000001u)}},
      {"0xFFFFFFFF is left out", {import(5, top), import(5, 3), make(5, 4)}},
      {"0xFFFFFFFF alone gives 1", {import(5, top), make(5, 1), make(5, 2)}},
      {"type 1 after its first id: 0xFFFFFFFF is left out",
       {make(1, top), import(1, 3), make(1, 4)}},
      {"object 0 alone gives 1", {import(5, 0), make(5, 1)}},
      {"import of (1, 5) leaves the first id of type 1 alone",
       {import(1, 5), make(1, top), make(1, 6)}},
      {"the greatest id removed is given again",
       {make(5, 1), make(5, 2), remove(5, 2), make(5, 2)}},
      {"a removed id below the greatest is not",
       {make(5, 1), make(5, 2), make(5, 3), remove(5, 2), make(5, 4)}},
      {"all removed: 1 again", {make(5, 1), make(5, 2), remove(5, 0), make(5, 1)}},
      {"after 0xFFFFFFFE the rule lands on a taken id",
       {import(5, 0xFFFFFFFEu), make(5, top), make_refused(5, ODB_E_OBJECT_EXISTS),
        make_refused(5, ODB_E_OBJECT_EXISTS), remove(5, top), make(5, top)}},
      {"the first id of type 1 taken by an import",
       {import(1, top), make_refused(1, ODB_E_OBJECT_EXISTS), make(1, 1), make(1, 2)}},
      {"type 1 after 0xFFFFFFFE: the first id is the only one left",
       {import(1, 0xFFFFFFFEu), make(1, top), make_refused(1, ODB_E_OBJECT_EXISTS)}},
  };
  for (const id_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string path = dir.file("ids.xdb");
    handle db;
    ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      run_id_step(db, path, c.steps[i]);
      if (::testing::Test::HasFatalFailure()) break;
    }
    expect_index_matches_file(db, path);
  }
}

// The duplicate refusal writes nothing at all: the closed file is exactly the
// records made before it.
TEST(ObjectIds, RefusedDuplicateLeavesTheFileAlone) {
  scratch_dir dir;
  const std::string path = dir.file("duplicate.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  ASSERT_EQ(import_object(db, 1, 0xFFFFFFFFu), ODB_OK);
  ASSERT_EQ(import_object(db, 5, 0xFFFFFFFEu), ODB_OK);
  uint32_t id = 0;
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 5, &id, &ctx), ODB_OK);
  ASSERT_EQ(id, 0xFFFFFFFFu);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  const bytes expected =
      concat({new_file_header(), record(1, 0xFFFFFFFFu, OBJ, {}), record(5, 0xFFFFFFFEu, OBJ, {}),
              record(5, 0xFFFFFFFFu, OBJ, {})});

  for (const uint32_t type : {5u, 1u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    id = kIdSentinel;
    ctx = ctx_sentinel();
    EXPECT_EQ(ODB_obj_new(db, type, &id, &ctx), ODB_E_OBJECT_EXISTS);
    EXPECT_EQ(id, kIdSentinel);
    EXPECT_EQ(ctx, ctx_sentinel());
  }
  EXPECT_EQ(db->fresh, 0u) << "the refused first id of type 1 still uses it up";
  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(read_file(path), expected);
}

// ---------------------------------------------------------------------------
// Import and context lookups.

TEST(ObjectImport, ExistingPairIsRefusedAndNothingWritten) {
  scratch_dir dir;
  const std::string path = dir.file("import.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  ASSERT_EQ(import_object(db, 3, 7), ODB_OK);
  ASSERT_EQ(import_object(db, 0, 7), ODB_OK);
  const std::vector<odb_record_entry> before = index_entries(db);
  const int64_t length = flushed_length(db, path);

  struct pair_case {
    uint32_t type, id;
  };
  for (const pair_case p : {pair_case{3, 7}, pair_case{0, 7}, pair_case{3, 0}, pair_case{0, 0}}) {
    SCOPED_TRACE("(" + std::to_string(p.type) + ", " + std::to_string(p.id) + ")");
    odb_object_ctx* ctx = ctx_sentinel();
    EXPECT_EQ(ODB_obj_import(db, p.type, p.id, &ctx), ODB_E_OBJECT_EXISTS);
    EXPECT_EQ(ctx, ctx_sentinel());
  }
  expect_same_index(index_entries(db), before);
  EXPECT_EQ(flushed_length(db, path), length);
  EXPECT_EQ(db->fresh, 1u);
  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(read_file(path),
            concat({new_file_header(), record(3, 7, OBJ, {}), record(0, 7, OBJ, {})}));
}

TEST(ObjectImport, IdZeroOnATypeWithoutObjects) {
  scratch_dir dir;
  const std::string path = dir.file("zero.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_import(db, 5, 0, &ctx), ODB_OK);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->object_type, 5u);
  EXPECT_EQ(ctx->object_id, 0u);
  EXPECT_EQ(ctx->cursor, 0u);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  // Object 0 now exists, so any import of id 0 into the type is refused, and
  // a context of id 0 is found.
  EXPECT_EQ(import_object(db, 5, 0), ODB_E_OBJECT_EXISTS);
  EXPECT_TRUE(object_exists(db, 5, 0));
  // Another type is not affected.
  EXPECT_EQ(import_object(db, 6, 0), ODB_OK);
  expect_index_matches_file(db, path);
  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(read_file(path),
            concat({new_file_header(), record(5, 0, OBJ, {}), record(6, 0, OBJ, {})}));
}

TEST(ObjectContext, LookupsNeedALiveObjectRecord) {
  // 148: object (3, 7) with attribute 4   then an attribute of (8, 1) without
  // an object record, a deleted object record that kept its key (8, 2), and
  // object (0, 9).
  const bytes image =
      concat({new_file_header(), record(3, 7, OBJ, {}), record(3, 7, 4, text("v")),
              record(8, 1, 4, text("w")), record(8, 2, OBJ, {}, 0x0001), record(0, 9, OBJ, {})});
  scratch_dir dir;
  const std::string path = dir.file("lookups.xdb");
  write_file(path, image);
  handle db;
  ASSERT_EQ(db.open(path, 0), ODB_OK);

  struct lookup_case {
    const char* name;
    uint32_t type, id;
    bool found;
  };
  const lookup_case cases[] = {
      {"the object", 3, 7, true},
      {"another id", 3, 8, false},
      {"another type", 4, 7, false},
      {"type 0 is an ordinary type", 0, 7, false},
      {"object of type 0", 0, 9, true},
      {"id 0 of a type with an object", 3, 0, true},
      {"id 0 of type 0", 0, 0, true},
      {"id 0 of a type without objects", 2, 0, false},
      {"only an attribute", 8, 1, false},
      {"only a deleted object record", 8, 2, false},
      {"id 0 of a type with no live object record", 8, 0, false},
  };
  for (const lookup_case& c : cases) {
    SCOPED_TRACE(c.name);
    odb_object_ctx* ctx = ctx_sentinel();
    const uint32_t code = ODB_obj_create_ctx(db, c.type, c.id, 0x12345678u, &ctx);
    if (!c.found) {
      EXPECT_EQ(code, ODB_E_OBJECT_NOT_FOUND);
      EXPECT_EQ(ctx, nullptr);
      continue;
    }
    ASSERT_EQ(code, ODB_OK);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->tag, 0x5BFB);
    EXPECT_EQ(ctx->database, static_cast<odb_database*>(db));
    EXPECT_EQ(ctx->object_type, c.type);
    EXPECT_EQ(ctx->object_id, c.id) << "the id passed in, also 0";
    EXPECT_EQ(ctx->cursor, 0u);
    EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  }

  // Lookups write nothing; the pairs without a live object record can be
  // imported. The first takes the deleted object record at 216, a free slot
  // of data size 0; the second is appended.
  EXPECT_EQ(import_object(db, 8, 1), ODB_OK);
  EXPECT_EQ(import_object(db, 8, 2), ODB_OK);
  EXPECT_EQ(import_object(db, 3, 7), ODB_E_OBJECT_EXISTS);
  expect_index_matches_file(db, path);
  ASSERT_EQ(db.close(), ODB_OK);
  bytes expected = concat({image, record(8, 2, OBJ, {})});
  const bytes reused = record(8, 1, OBJ, {});
  std::copy(reused.begin(), reused.end(), expected.begin() + 216);
  EXPECT_EQ(read_file(path), expected);
}

// A closed context's block is wiped and kept by its handle for the next
// context, which starts from it as from a fresh block: nothing of the closed
// context (its walk, its view) shows through, and reads see every change made
// since through other contexts.
namespace {

bool all_zero(const void* block, std::size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(block);
  return std::all_of(p, p + size, [](unsigned char c) { return c == 0; });
}

}  // namespace

TEST(ObjectContext, ClosedBlockIsWipedAndServesTheNextContext) {
  scratch_dir dir;
  handle db;
  ASSERT_EQ(db.open(dir.file("spare.xdb"), ODB_INIT_CREATE), ODB_OK);
  ASSERT_EQ(import_object(db, 3, 1), ODB_OK);
  ASSERT_EQ(import_object(db, 3, 2), ODB_OK);
  for (uint32_t a = 1; a <= 3; ++a) set_attribute(db, 3, 1, a, "a" + std::to_string(a));
  set_attribute(db, 3, 2, 7, "b7");
  ASSERT_NE(db->spare_context, nullptr);

  // A context in the middle of its walk, with its view taken, is closed.
  odb_object_ctx* first = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &first), ODB_OK);
  EXPECT_EQ(db->spare_context, nullptr) << "the new context took the spare";
  uint32_t attribute = 0;
  uint32_t size = 0;
  ASSERT_EQ(ODB_obj_attribute_enum(first, &attribute, &size), ODB_OK);
  EXPECT_EQ(attribute_value(first, 2), "a2");
  ASSERT_EQ(ODB_obj_close_ctx(first), ODB_OK);
  ASSERT_EQ(db->spare_context, static_cast<void*>(first));
  EXPECT_TRUE(all_zero(first, sizeof(odb_object_ctx))) << "the kept block is wiped";

  // A second open context releases its block at close: the spare stays.
  odb_object_ctx* second = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 2, 0, &second), ODB_OK);
  EXPECT_EQ(second, first) << "the spare served it";
  odb_object_ctx* third = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &third), ODB_OK);
  EXPECT_NE(third, second);
  EXPECT_EQ(attribute_walk(second), (std::vector<attribute_item>{{7, 2}}));
  EXPECT_EQ(attribute_value(second, 1), "code " + std::to_string(ODB_E_ATTRIBUTE_NOT_FOUND));
  EXPECT_EQ(attribute_value(second, 7), "b7");
  ASSERT_EQ(ODB_obj_close_ctx(second), ODB_OK);
  ASSERT_EQ(db->spare_context, static_cast<void*>(second));

  // Changes made while the block waits are seen by the context it serves.
  ASSERT_EQ(ODB_obj_set_attribute(third, 2, 0, "longer", 6), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(third, 3, 0, nullptr, 0), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(third, 1, 0, "A1", 2), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(third), ODB_OK);
  EXPECT_EQ(db->spare_context, static_cast<void*>(second)) << "one block is kept";
  odb_object_ctx* again = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &again), ODB_OK);
  EXPECT_EQ(again, second);
  EXPECT_EQ(again->cursor, 0u);
  EXPECT_EQ(attribute_walk(again), (std::vector<attribute_item>{{2, 6}, {1, 2}}));
  EXPECT_EQ(attribute_value(again, 1), "A1");
  EXPECT_EQ(attribute_value(again, 2), "longer");
  EXPECT_EQ(attribute_value(again, 3), "code " + std::to_string(ODB_E_ATTRIBUTE_NOT_FOUND));
  ASSERT_EQ(ODB_obj_close_ctx(again), ODB_OK);
}

// The view of a context takes in the records written through it without a
// search, and stays exact: equal to the view taken afresh, in list order,
// and ended by any other change.
TEST(ObjectContext, ViewTakesInItsOwnWritesAndEndsWithAnyOther) {
  scratch_dir dir;
  handle db;
  ASSERT_EQ(db.open(dir.file("view.xdb"), ODB_INIT_CREATE), ODB_OK);
  auto is_current = [&](odb_object_ctx* ctx) {
    return odb::odb_lookup_view_current(db->lookup, ctx->view);
  };
  // The context's view as taken afresh now: the entries, newest first.
  auto fresh_view = [&](odb_object_ctx* ctx) {
    odb::odb_object_view view{};
    EXPECT_TRUE(odb::odb_lookup_make_view(db->lookup, db->records, db->stream.cache(),
                                          ctx->object_type, ctx->object_id, view));
    return std::vector<odb_record_entry*>(view.records, view.records + view.count);
  };
  auto held_view = [](odb_object_ctx* ctx) {
    return std::vector<odb_record_entry*>(ctx->view.records, ctx->view.records + ctx->view.count);
  };

  // Another object first, with a record that will leave a free slot in
  // front of the context's records.
  uint32_t other_id = 0;
  odb_object_ctx* other = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 3, &other_id, &other), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(other, 5, 0, "fiver", 5), ODB_OK);

  uint32_t id = 0;
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_OK);
  EXPECT_TRUE(is_current(ctx)) << "the new object's view is taken";
  EXPECT_EQ(held_view(ctx), fresh_view(ctx));
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 1, 0, "one", 3), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 2, 0, "twotwo", 6), ODB_OK);
  EXPECT_TRUE(is_current(ctx)) << "appends through the context keep its view";
  EXPECT_EQ(held_view(ctx), fresh_view(ctx));
  EXPECT_EQ(attribute_walk(ctx), (std::vector<attribute_item>{{2, 6}, {1, 3}}));

  // A write through another context ends the view; the next call takes it again.
  ASSERT_EQ(ODB_obj_set_attribute(other, 6, 0, "sixsix", 6), ODB_OK);
  EXPECT_FALSE(is_current(ctx));
  ASSERT_EQ(ODB_obj_set_attribute(other, 5, 0, nullptr, 0), ODB_OK);  // a free slot of 5 bytes

  // A record written into that slot has a sequence below the object's
  // others: it takes its place in list order, not the head.
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 3, 0, "three", 5), ODB_OK);
  EXPECT_TRUE(is_current(ctx));
  EXPECT_EQ(held_view(ctx), fresh_view(ctx));
  EXPECT_EQ(attribute_walk(ctx), (std::vector<attribute_item>{{2, 6}, {1, 3}, {3, 5}}));
  EXPECT_EQ(attribute_value(ctx, 3), "three");

  // More than the one change since the view was current: it is not extended.
  const uint64_t changes_before = db->lookup.changes;
  ASSERT_EQ(ODB_obj_set_attribute(other, 7, 0, "seven", 5), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(other, 8, 0, "eight", 5), ODB_OK);
  odb::odb_view_note_added(ctx, changes_before, odb::odb_index_head(db->records));
  EXPECT_FALSE(is_current(ctx));
  EXPECT_EQ(attribute_value(ctx, 2), "twotwo");
  EXPECT_EQ(held_view(ctx), fresh_view(ctx));

  ASSERT_EQ(ODB_obj_close_ctx(other), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
}

TEST(ObjectContext, SpareBlockBelongsToItsHandleAndFailsLikeAnAllocation) {
  scratch_dir dir;
  handle one;
  handle two;
  ASSERT_EQ(one.open(dir.file("one.xdb"), ODB_INIT_CREATE), ODB_OK);
  ASSERT_EQ(two.open(dir.file("two.xdb"), ODB_INIT_CREATE), ODB_OK);
  ASSERT_EQ(import_object(one, 3, 1), ODB_OK);
  ASSERT_EQ(import_object(two, 3, 1), ODB_OK);
  void* const spare_of_one = one->spare_context;
  void* const spare_of_two = two->spare_context;
  ASSERT_NE(spare_of_one, nullptr);
  ASSERT_NE(spare_of_two, nullptr);
  EXPECT_NE(spare_of_one, spare_of_two);

  // A context of one handle never takes the other's block.
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(two, 3, 1, 0, &ctx), ODB_OK);
  EXPECT_EQ(static_cast<void*>(ctx), spare_of_two);
  EXPECT_EQ(one->spare_context, spare_of_one);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(two->spare_context, spare_of_two);

  // Taking the spare fails as an allocation does, and keeps it.
  for (const bool found : {true, false}) {
    SCOPED_TRACE(found ? "an object that is there" : "an object that is not");
    ctx = ctx_sentinel();
    odb::odb_fault_plan plan = fail_nth(odb::odb_fault_kind::alloc, 1);
    const uint32_t code =
        run_under(plan, [&] { return ODB_obj_create_ctx(one, 3, found ? 1 : 9, 0, &ctx); });
    EXPECT_EQ(code, ODB_E_NO_MEMORY);
    EXPECT_EQ(faults_injected(plan, odb::odb_fault_kind::alloc), 1u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(one->spare_context, spare_of_one);
  }

  // A lookup that finds nothing gives its block back, wiped.
  ctx = ctx_sentinel();
  ASSERT_EQ(ODB_obj_create_ctx(one, 3, 9, 0, &ctx), ODB_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(ctx, nullptr);
  ASSERT_EQ(one->spare_context, spare_of_one);
  EXPECT_TRUE(all_zero(spare_of_one, sizeof(odb_object_ctx)));

  // Contexts closed after ODB_destroy are kept too; ODB_close releases the
  // block (the leak checkers of the test runs watch it).
  odb_object_ctx* made = nullptr;
  uint32_t id = 0;
  ASSERT_EQ(ODB_obj_new(one, 3, &id, &made), ODB_OK);
  ASSERT_EQ(ODB_destroy(one), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(made), ODB_OK);
  EXPECT_EQ(one->spare_context, static_cast<void*>(made));
  EXPECT_EQ(one.close(), ODB_OK);
}

// ---------------------------------------------------------------------------
// Handle, context and argument tests.

TEST(ObjectCalls, NullOutputsAreRefusedAfterTheHandleTest) {
  scratch_dir dir;
  const std::string path = dir.file("null.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  ASSERT_EQ(import_object(db, 2, 1), ODB_OK);
  const std::vector<odb_record_entry> before = index_entries(db);
  const int64_t length = flushed_length(db, path);

  uint32_t id = kIdSentinel;
  odb_object_ctx* ctx = ctx_sentinel();
  EXPECT_EQ(ODB_obj_new(db, 1, nullptr, &ctx), ODB_E_BAD_PARAMETER);
  EXPECT_EQ(ctx, ctx_sentinel());
  EXPECT_EQ(ODB_obj_new(db, 1, &id, nullptr), ODB_E_BAD_PARAMETER);
  EXPECT_EQ(id, kIdSentinel);
  EXPECT_EQ(ODB_obj_new(db, 2, nullptr, nullptr), ODB_E_BAD_PARAMETER);
  EXPECT_EQ(ODB_obj_import(db, 2, 5, nullptr), ODB_E_BAD_PARAMETER);
  EXPECT_EQ(ODB_obj_create_ctx(db, 2, 1, 0, nullptr), ODB_E_BAD_PARAMETER);

  // The handle is tested first.
  EXPECT_EQ(ODB_obj_new(nullptr, 1, nullptr, nullptr), ODB_E_BAD_HANDLE);
  EXPECT_EQ(ODB_obj_import(nullptr, 2, 5, nullptr), ODB_E_BAD_HANDLE);
  EXPECT_EQ(ODB_obj_create_ctx(nullptr, 2, 1, 0, nullptr), ODB_E_BAD_HANDLE);

  // Nothing was written, and the first id of type 1 is still unused.
  expect_same_index(index_entries(db), before);
  EXPECT_EQ(flushed_length(db, path), length);
  EXPECT_EQ(db->fresh, 1u);
  EXPECT_FALSE(object_exists(db, 2, 5));
  ASSERT_EQ(ODB_obj_new(db, 1, &id, &ctx), ODB_OK);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
}

TEST(ObjectCalls, BadHandlesLeaveTheOutputsAlone) {
  // A block the size of a handle that does not begin with the tag.
  std::vector<unsigned char> block(sizeof(odb_database) + 16, 0);
  std::vector<unsigned char> wrong_tag = block;
  wrong_tag[0] = 0xFB;
  wrong_tag[1] = 0x5C;
  for (odb_database* bad : {static_cast<odb_database*>(nullptr),
                            reinterpret_cast<odb_database*>(block.data()),
                            reinterpret_cast<odb_database*>(wrong_tag.data())}) {
    SCOPED_TRACE(bad == nullptr ? "null" : "untagged");
    uint32_t id = kIdSentinel;
    odb_object_ctx* ctx = ctx_sentinel();
    EXPECT_EQ(ODB_obj_new(bad, 1, &id, &ctx), ODB_E_BAD_HANDLE);
    EXPECT_EQ(id, kIdSentinel);
    EXPECT_EQ(ctx, ctx_sentinel());
    EXPECT_EQ(ODB_obj_import(bad, 1, 1, &ctx), ODB_E_BAD_HANDLE);
    EXPECT_EQ(ctx, ctx_sentinel());
    EXPECT_EQ(ODB_obj_create_ctx(bad, 1, 1, 0, &ctx), ODB_E_BAD_HANDLE);
    EXPECT_EQ(ctx, nullptr) << "ODB_obj_create_ctx clears its output first";
  }
}

TEST(ObjectCalls, ContextTestsOfCloseAndRemove) {
  scratch_dir dir;
  handle db;
  ASSERT_EQ(db.open(dir.file("contexts.xdb"), ODB_INIT_CREATE), ODB_OK);
  std::vector<unsigned char> untagged_db(sizeof(odb_database) + 16, 0);

  EXPECT_EQ(ODB_obj_close_ctx(nullptr), ODB_E_BAD_OBJECT);
  EXPECT_EQ(ODB_obj_remove(nullptr), ODB_E_BAD_OBJECT);

  struct context_case {
    const char* name;
    uint16_t tag;
    odb_database* database;
    uint32_t code;
  };
  const context_case cases[] = {
      {"untagged", 0, db, ODB_E_BAD_OBJECT},
      {"wrong tag", 0x5BFA, db, ODB_E_BAD_OBJECT},
      {"no database", 0x5BFB, nullptr, ODB_E_BAD_HANDLE},
      {"untagged database", 0x5BFB, reinterpret_cast<odb_database*>(untagged_db.data()),
       ODB_E_BAD_HANDLE},
  };
  for (const context_case& c : cases) {
    SCOPED_TRACE(c.name);
    odb_object_ctx fake{};
    fake.tag = c.tag;
    fake.database = c.database;
    fake.object_type = 3;
    fake.object_id = 4;
    EXPECT_EQ(ODB_obj_remove(&fake), c.code);
    EXPECT_EQ(ODB_obj_close_ctx(&fake), c.code);
    // Neither wiped nor released.
    EXPECT_EQ(fake.tag, c.tag);
    EXPECT_EQ(fake.database, c.database);
    EXPECT_EQ(fake.object_id, 4u);
  }
}

TEST(ObjectCalls, ChangeModeAlwaysSucceeds) {
  scratch_dir dir;
  handle db;
  ASSERT_EQ(db.open(dir.file("mode.xdb"), ODB_INIT_CREATE), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_import(db, 2, 2, &ctx), ODB_OK);
  unsigned char garbage[64];
  std::fill(std::begin(garbage), std::end(garbage), 0xCD);
  EXPECT_EQ(ODB_obj_change_mode(nullptr, 0), ODB_OK);
  EXPECT_EQ(ODB_obj_change_mode(nullptr, 0xFFFFFFFFu), ODB_OK);
  EXPECT_EQ(ODB_obj_change_mode(ctx, 1), ODB_OK);
  EXPECT_EQ(ODB_obj_change_mode(reinterpret_cast<odb_object_ctx*>(garbage), 7), ODB_OK);
  EXPECT_EQ(ctx->object_id, 2u);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  // A closed context is never read either.
  EXPECT_EQ(ODB_obj_change_mode(ctx, 0), ODB_OK);
  EXPECT_EQ(garbage[0], 0xCD);
}

// After ODB_destroy only the contexts can still be closed (and the handle
// released); every other call is refused as a bad handle.
TEST(ObjectCalls, DestroyedHandleAllowsOnlyClosing) {
  scratch_dir dir;
  const std::string path = dir.file("destroyed.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  uint32_t id = 0;
  odb_object_ctx* made = nullptr;
  ASSERT_EQ(ODB_obj_new(db, 4, &id, &made), ODB_OK);
  odb_object_ctx* opened = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 4, id, 0, &opened), ODB_OK);
  ASSERT_EQ(ODB_destroy(db), ODB_OK);
  EXPECT_FALSE(file_exists(path));

  id = kIdSentinel;
  odb_object_ctx* ctx = ctx_sentinel();
  EXPECT_EQ(ODB_obj_new(db, 4, &id, &ctx), ODB_E_BAD_HANDLE);
  EXPECT_EQ(id, kIdSentinel);
  EXPECT_EQ(ctx, ctx_sentinel());
  EXPECT_EQ(ODB_obj_import(db, 4, 9, &ctx), ODB_E_BAD_HANDLE);
  EXPECT_EQ(ctx, ctx_sentinel());
  EXPECT_EQ(ODB_obj_create_ctx(db, 4, 1, 0, &ctx), ODB_E_BAD_HANDLE);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(ODB_obj_remove(made), ODB_E_BAD_HANDLE);
  EXPECT_EQ(ODB_obj_close_ctx(made), ODB_OK);
  EXPECT_EQ(ODB_obj_close_ctx(opened), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
  EXPECT_FALSE(file_exists(path));
}

// ---------------------------------------------------------------------------
// Removal.

namespace {

// (3, 1) with attributes 10 and 11, (3, 2) with attribute 10, (4, 1) with
// attribute 10: attributes of 2 to 5 bytes, so that the only free slots of
// data size 0 a removal leaves are object records.
void fill_for_removal(odb_database* db) {
  ASSERT_EQ(import_object(db, 3, 1), ODB_OK);
  ASSERT_EQ(import_object(db, 4, 1), ODB_OK);
  set_attribute(db, 3, 1, 10, "aa");
  ASSERT_EQ(import_object(db, 3, 2), ODB_OK);
  set_attribute(db, 4, 1, 10, "dddd");
  set_attribute(db, 3, 1, 11, "bbb");
  set_attribute(db, 3, 2, 10, "ccccc");
}

}  // namespace

TEST(ObjectRemove, DeletesTheObjectAndItsAttributesOnly) {
  scratch_dir dir;
  const std::string path = dir.file("remove.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  fill_for_removal(db);
  const std::vector<record_key> keys = live_keys(db);
  ASSERT_EQ(keys.size(), 7u);
  const odb_record_entry* object_record = odb::odb_find_first(db, odb::odb_record_key{3, 1, OBJ});
  ASSERT_NE(object_record, nullptr);
  const int32_t object_offset = object_record->record_offset;

  odb_object_ctx* other = nullptr;  // a second context on the same object
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &other), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &ctx), ODB_OK);
  const int64_t length = flushed_length(db, path);
  ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
  EXPECT_EQ(live_keys(db), without_object(keys, 3, 1));
  EXPECT_EQ(index_entries(db).size(), keys.size()) << "deleted records keep their entries";
  EXPECT_EQ(flushed_length(db, path), length);
  expect_index_matches_file(db, path);

  // Again: nothing more is deleted.
  const std::vector<odb_record_entry> after = index_entries(db);
  EXPECT_EQ(ODB_obj_remove(ctx), ODB_OK);
  expect_same_index(index_entries(db), after);
  EXPECT_EQ(ctx->tag, 0x5BFB) << "the context stays open";
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);

  // The other context still closes; the object is gone for new lookups.
  EXPECT_EQ(attribute_value(other, 10), "code " + std::to_string(ODB_E_ATTRIBUTE_NOT_FOUND));
  EXPECT_EQ(ODB_obj_close_ctx(other), ODB_OK);
  EXPECT_FALSE(object_exists(db, 3, 1));
  EXPECT_TRUE(object_exists(db, 3, 2));
  EXPECT_TRUE(object_exists(db, 4, 1));
  ASSERT_EQ(ODB_obj_create_ctx(db, 4, 1, 0, &ctx), ODB_OK);
  EXPECT_EQ(attribute_value(ctx, 10), "dddd");
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);

  // Import makes it again, in the free slot of its old object record, and
  // without its old attributes.
  ASSERT_EQ(ODB_obj_import(db, 3, 1, &ctx), ODB_OK);
  EXPECT_EQ(flushed_length(db, path), length);
  const odb_record_entry* again = odb::odb_find_first(db, odb::odb_record_key{3, 1, OBJ});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->record_offset, object_offset);
  EXPECT_EQ(attribute_value(ctx, 10), "code " + std::to_string(ODB_E_ATTRIBUTE_NOT_FOUND));
  EXPECT_TRUE(attribute_walk(ctx).empty());
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  expect_index_matches_file(db, path);

  // Everything survives a reopen.
  const std::vector<record_key> final_keys = live_keys(db);
  ASSERT_EQ(db.close(), ODB_OK);
  ASSERT_EQ(db.open(path, 0), ODB_OK);
  EXPECT_EQ(live_keys(db), final_keys);
}

TEST(ObjectRemove, ContextOfIdZeroRemovesTheWholeType) {
  scratch_dir dir;
  const std::string path = dir.file("remove-type.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  fill_for_removal(db);
  ASSERT_EQ(import_object(db, 3, 0xFFFFFFFFu), ODB_OK);
  const std::vector<record_key> keys = live_keys(db);

  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 3, 0, 0, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
  EXPECT_EQ(live_keys(db), without_object(keys, 3, 0));
  EXPECT_EQ(ODB_obj_remove(ctx), ODB_OK);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  expect_index_matches_file(db, path);

  EXPECT_FALSE(object_exists(db, 3, 0));
  EXPECT_TRUE(object_walk(db, 3).empty());
  EXPECT_EQ(object_walk(db, 4), std::vector<uint32_t>{1});
  uint32_t id = 0;
  ASSERT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
}

// ---------------------------------------------------------------------------
// A read-only handle refuses every call that would write, before anything
// changes; what writes nothing works.

TEST(ObjectReadOnly, WritesAreRefusedAndNothingChanges) {
  scratch_dir dir;
  const std::string path = dir.file("read-only.xdb");
  {
    handle db;
    ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
    ASSERT_EQ(import_object(db, 2, 1), ODB_OK);
    set_attribute(db, 2, 1, 5, "hello");
    set_attribute(db, 2, 1, 6, "xy");
    ASSERT_EQ(import_object(db, 2, 2), ODB_OK);
    ASSERT_EQ(import_object(db, 3, 1), ODB_OK);
    set_attribute(db, 3, 1, 5, "abc");
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &ctx), ODB_OK);
    ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);  // free slots of sizes 0 and 3
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    ASSERT_EQ(db.close(), ODB_OK);
  }
  const bytes image = read_file(path);

  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_READ_ONLY), ODB_OK);
  const std::vector<odb_record_entry> before = index_entries(db);
  const auto unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    expect_same_index(index_entries(db), before);
    EXPECT_EQ(db->fresh, 0u);
  };

  for (const uint32_t type : {1u, 2u, 3u}) {
    uint32_t id = kIdSentinel;
    odb_object_ctx* ctx = ctx_sentinel();
    EXPECT_EQ(ODB_obj_new(db, type, &id, &ctx), ODB_E_WRITE) << "type " << type;
    EXPECT_EQ(id, kIdSentinel);
    EXPECT_EQ(ctx, ctx_sentinel());
  }
  unchanged("ODB_obj_new");

  for (const uint32_t type : {2u, 3u}) {  // type 3 has a free slot of data size 0
    odb_object_ctx* ctx = ctx_sentinel();
    EXPECT_EQ(ODB_obj_import(db, type, 9, &ctx), ODB_E_WRITE) << "type " << type;
    EXPECT_EQ(ctx, ctx_sentinel());
    EXPECT_FALSE(object_exists(db, type, 9));
  }
  EXPECT_EQ(import_object(db, 2, 1), ODB_E_OBJECT_EXISTS);
  unchanged("ODB_obj_import");

  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 2, 1, 0, &ctx), ODB_OK);
  EXPECT_EQ(ODB_obj_remove(ctx), ODB_E_WRITE);
  unchanged("ODB_obj_remove");
  EXPECT_TRUE(object_exists(db, 2, 1));

  EXPECT_EQ(ODB_obj_set_attribute(ctx, 5, 0, "HELLO", 5), ODB_E_WRITE) << "same size";
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 5, 0, "abc", 3), ODB_E_WRITE) << "into a free slot";
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 5, 0, "hi", 2), ODB_E_WRITE) << "another size";
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 7, 0, "new", 3), ODB_E_WRITE) << "a new attribute";
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 6, 0, nullptr, 0), ODB_E_WRITE) << "delete";
  unchanged("ODB_obj_set_attribute");
  // Deleting an attribute that does not exist writes nothing.
  EXPECT_EQ(ODB_obj_set_attribute(ctx, 8, 0, nullptr, 0), ODB_OK);

  // Later lookups see the old state.
  EXPECT_EQ(attribute_value(ctx, 5), "hello");
  EXPECT_EQ(attribute_value(ctx, 6), "xy");
  EXPECT_EQ(attribute_value(ctx, 7), "code " + std::to_string(ODB_E_ATTRIBUTE_NOT_FOUND));
  EXPECT_EQ(attribute_walk(ctx), (std::vector<attribute_item>{{6, 2}, {5, 5}}));
  EXPECT_EQ(object_walk(db, 2), (std::vector<uint32_t>{2, 1}));
  EXPECT_TRUE(object_walk(db, 3).empty());
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);

  // A removal that matches nothing writes nothing and succeeds. The public
  // calls give a context only on a live object, so this one's object is
  // taken away in memory alone.
  ASSERT_EQ(ODB_obj_create_ctx(db, 2, 2, 0, &ctx), ODB_OK);
  ctx->object_id = 77;
  EXPECT_EQ(ODB_obj_remove(ctx), ODB_OK);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  unchanged("removal of nothing");

  ASSERT_EQ(db.close(), ODB_OK);
  EXPECT_EQ(read_file(path), image);
}

// ---------------------------------------------------------------------------
// Allocation failures.

TEST(ObjectsNoMemory, NoContextMeansNothingWritten) {
  enum class call { make, import, open };
  for (const call which : {call::make, call::import, call::open}) {
    SCOPED_TRACE(which == call::make ? "ODB_obj_new" : which == call::import ? "ODB_obj_import"
                                                                            : "ODB_obj_create_ctx");
    scratch_dir dir;
    const std::string path = dir.file("no-context.xdb");
    handle db;
    ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
    ASSERT_EQ(import_object(db, 4, 4), ODB_OK);
    const std::vector<odb_record_entry> before = index_entries(db);
    const int64_t length = flushed_length(db, path);

    uint32_t id = kIdSentinel;
    odb_object_ctx* ctx = ctx_sentinel();
    odb::odb_fault_plan plan = fail_nth(odb::odb_fault_kind::alloc, 1);
    const uint32_t code = run_under(plan, [&] {
      switch (which) {
        case call::make:
          return ODB_obj_new(db, 1, &id, &ctx);
        case call::import:
          return ODB_obj_import(db, 4, 5, &ctx);
        case call::open:
          break;
      }
      return ODB_obj_create_ctx(db, 4, 4, 0, &ctx);
    });
    EXPECT_EQ(code, ODB_E_NO_MEMORY);
    EXPECT_EQ(faults_injected(plan, odb::odb_fault_kind::alloc), 1u);
    EXPECT_EQ(id, kIdSentinel);
    EXPECT_EQ(ctx, which == call::open ? nullptr : ctx_sentinel());
    expect_same_index(index_entries(db), before);
    EXPECT_EQ(flushed_length(db, path), length);
    EXPECT_EQ(db->fresh, 1u) << "the first id of type 1 is still unused";

    ASSERT_EQ(ODB_obj_new(db, 1, &id, &ctx), ODB_OK);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  }
}

// Every allocation of ODB_obj_new made to fail in turn, as the index grows:
// a failed call leaves no record in the file that the index does not know,
// and no context.
TEST(ObjectsNoMemory, EveryAllocationOfNewFailingInTurn) {
  scratch_dir dir;
  const std::string path = dir.file("no-memory.xdb");
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  std::vector<uint32_t> index_growth_refused;  // objects made before each
  for (uint32_t n = 0; n < 5000 && index_growth_refused.size() < 3; ++n) {
    SCOPED_TRACE("object " + std::to_string(n + 1));
    // ODB_obj_new allocates a few times at most: nine turns are plenty.
    ASSERT_NO_FATAL_FAILURE(fail_each_in_turn(
        odb::odb_fault_kind::alloc, 9, [&](uint64_t k, odb::odb_fault_plan& plan) {
      const std::vector<odb_record_entry> before = index_entries(db);
      const int64_t length = flushed_length(db, path);
      uint32_t id = kIdSentinel;
      odb_object_ctx* ctx = ctx_sentinel();
      const uint32_t code = run_under(plan, [&] { return ODB_obj_new(db, 5, &id, &ctx); });
      if (faults_injected(plan, odb::odb_fault_kind::alloc) == 0) {
        ASSERT_EQ(code, ODB_OK);
        EXPECT_EQ(id, n + 1);
        EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
        return;
      }
      EXPECT_EQ(code, ODB_E_NO_MEMORY);
      EXPECT_EQ(ctx, ctx_sentinel());
      EXPECT_TRUE(id == kIdSentinel || id == n + 1) << id;
      expect_same_index(index_entries(db), before);
      EXPECT_EQ(flushed_length(db, path), length);
      if (k > 1 && (index_growth_refused.empty() || index_growth_refused.back() != n)) {
        index_growth_refused.push_back(n);
      }
    }));
  }
  EXPECT_GE(index_growth_refused.size(), 2u) << "the index never had to grow";
  expect_index_matches_file(db, path);
  EXPECT_EQ(object_walk(db, 5).size(), index_entries(db).size());
}

// The first type-1 object of a new database takes 0xFFFFFFFF. When any
// allocation of that call fails, the handle is as before: the id output is
// untouched and the next call still takes 0xFFFFFFFF.
TEST(ObjectsNoMemory, FreshIdSurvivesAFailedFirstCall) {
  fail_each_in_turn(odb::odb_fault_kind::alloc, 16, [](uint64_t k, odb::odb_fault_plan& plan) {
    scratch_dir dir;
    handle db;
    ASSERT_EQ(db.open(dir.file("fresh.xdb"), ODB_INIT_CREATE), ODB_OK);
    uint32_t id = kIdSentinel;
    odb_object_ctx* ctx = ctx_sentinel();
    const uint32_t code = run_under(plan, [&] { return ODB_obj_new(db, 1, &id, &ctx); });
    if (faults_injected(plan, odb::odb_fault_kind::alloc) == 0) {
      ASSERT_EQ(code, ODB_OK);
      EXPECT_EQ(id, 0xFFFFFFFFu);
      EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
      EXPECT_GT(k, 2u) << "the call should allocate a context and index room";
      return;
    }
    EXPECT_EQ(code, ODB_E_NO_MEMORY);
    EXPECT_EQ(id, kIdSentinel);
    EXPECT_EQ(ctx, ctx_sentinel());
    ASSERT_EQ(ODB_obj_new(db, 1, &id, &ctx), ODB_OK);
    EXPECT_EQ(id, 0xFFFFFFFFu) << "the failed call used up the fresh id";
    EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  });
}
