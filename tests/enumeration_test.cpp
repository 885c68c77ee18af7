// SPDX-License-Identifier: MIT
// The two walks: the objects of a type (ODB_obj_enum, with a cursor held by
// the caller) and the attributes of an object (ODB_obj_attribute_enum, with
// the context's cursor). Order, restart, the effect of changes made
// mid-walk, and the refusal of bad handles, contexts, outputs and cursors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "xferdb/objects/object_context.h"
#include "xferdb/store/database.h"

using namespace odb_test;

namespace {

constexpr uint32_t kUntouchedId = 0xABCD1234u;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

uint32_t put(odb_object_ctx* ctx, uint32_t attribute_id, const bytes& v) {
  static const uint8_t empty = 0;
  return ODB_obj_set_attribute(ctx, attribute_id, 0, v.empty() ? &empty : v.data(),
                               static_cast<uint32_t>(v.size()));
}

uint32_t erase(odb_object_ctx* ctx, uint32_t attribute_id) {
  return ODB_obj_set_attribute(ctx, attribute_id, 0, nullptr, 0);
}

// One call of ODB_obj_enum: the id it gave, or kUntouchedId when it gave none.
struct enum_step {
  uint32_t code;
  uint32_t id;
};
enum_step step(odb_database* db, void** cursor, uint32_t object_type) {
  uint32_t id = kUntouchedId;
  const uint32_t code = ODB_obj_enum(db, cursor, object_type, &id);
  return {code, id};
}

// The rest of an object walk from its cursor, to ODB_E_NO_MORE.
std::vector<uint32_t> rest_of_walk(odb_database* db, void** cursor, uint32_t object_type) {
  std::vector<uint32_t> ids;
  for (int call = 0; call < 100; ++call) {
    const enum_step s = step(db, cursor, object_type);
    if (s.code == ODB_E_NO_MORE) {
      EXPECT_EQ(*cursor, nullptr);
      EXPECT_EQ(s.id, kUntouchedId) << "id written by ODB_E_NO_MORE";
      return ids;
    }
    EXPECT_EQ(s.code, ODB_OK);
    if (s.code != ODB_OK) return ids;
    ids.push_back(s.id);
  }
  ADD_FAILURE() << "the walk does not end";
  return ids;
}

// One call of ODB_obj_attribute_enum; the outputs keep kUntouchedId when not
// written.
struct attribute_step {
  uint32_t code;
  uint32_t attribute_id;
  uint32_t data_size;
};
attribute_step next_attribute(odb_object_ctx* ctx) {
  attribute_step s{0, kUntouchedId, kUntouchedId};
  s.code = ODB_obj_attribute_enum(ctx, &s.attribute_id, &s.data_size);
  return s;
}

void expect_attribute(const attribute_step& s, uint32_t attribute_id, uint32_t data_size) {
  EXPECT_EQ(s.code, ODB_OK);
  EXPECT_EQ(s.attribute_id, attribute_id);
  EXPECT_EQ(s.data_size, data_size);
}

void expect_no_more(const attribute_step& s) {
  EXPECT_EQ(s.code, ODB_E_NO_MORE);
  EXPECT_EQ(s.attribute_id, kUntouchedId);
  EXPECT_EQ(s.data_size, kUntouchedId);
}

void* as_cursor(uintptr_t value) { return reinterpret_cast<void*>(value); }

}  // namespace

// ---------------------------------------------------------------------------
// Object walk

// No record, no object of the type, or only deleted records: the first call
// ends the walk and leaves the cursor null and the id alone.
TEST(ObjectWalk, NothingToList) {
  db_session s;
  auto expect_empty = [&](uint32_t object_type) {
    SCOPED_TRACE(testing::Message() << "type " << object_type);
    void* cursor = nullptr;
    const enum_step e = step(s.db(), &cursor, object_type);
    EXPECT_EQ(e.code, ODB_E_NO_MORE);
    EXPECT_EQ(e.id, kUntouchedId);
    EXPECT_EQ(cursor, nullptr);
  };
  for (const uint32_t type : {0u, 1u, 5u, 0xFFFFFFFFu}) expect_empty(type);
  s.reopen();
  for (const uint32_t type : {0u, 1u, 5u}) expect_empty(type);

  odb_object_ctx* other = s.make(6);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(put(other, 10, text("abc")), ODB_OK);
  expect_empty(5);
  ASSERT_EQ(ODB_obj_remove(other), ODB_OK);
  expect_empty(6);
  expect_empty(0);
  s.reopen();
  expect_empty(6);
  expect_empty(0);
}

// Objects come newest first, before and after the file is opened again;
// objects of other types and attribute records are passed over.
TEST(ObjectWalk, NewestFirstBeforeAndAfterReopening) {
  db_session s;
  uint32_t a = 0, b = 0, c = 0;
  odb_object_ctx* first = s.make(5, &a);
  ASSERT_NE(s.make(6), nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(put(first, 10, text("x")), ODB_OK);
  ASSERT_NE(s.make(5, &b), nullptr);
  ASSERT_NE(s.make(6), nullptr);
  ASSERT_NE(s.make(5, &c), nullptr);
  ASSERT_EQ(put(first, 20, text("y")), ODB_OK);
  ASSERT_EQ((std::vector<uint32_t>{a, b, c}), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(object_walk(s.db(), 5), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(object_walk(s.db(), 6), (std::vector<uint32_t>{2, 1}));
  s.reopen();
  EXPECT_EQ(object_walk(s.db(), 5), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(object_walk(s.db(), 6), (std::vector<uint32_t>{2, 1}));
}

// After ODB_E_NO_MORE the same cursor starts a new walk from the first object.
TEST(ObjectWalk, RestartsAfterNoMore) {
  db_session s;
  for (int i = 0; i < 3; ++i) ASSERT_NE(s.make(5), nullptr);
  void* cursor = nullptr;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "walk " << round);
    EXPECT_EQ(rest_of_walk(s.db(), &cursor, 5), (std::vector<uint32_t>{3, 2, 1}));
  }
  // A type without objects keeps ending at once.
  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 7), std::vector<uint32_t>{});
  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 7), std::vector<uint32_t>{});
}

// An object appended after the walk began is not listed by it; the next
// walk lists it first.
TEST(ObjectWalk, ObjectAppendedMidWalkIsNotListed) {
  db_session s;
  for (int i = 0; i < 3; ++i) ASSERT_NE(s.make(5), nullptr);
  void* cursor = nullptr;
  const enum_step first = step(s.db(), &cursor, 5);
  ASSERT_EQ(first.code, ODB_OK);
  EXPECT_EQ(first.id, 3u);
  uint32_t id = 0;
  odb_object_ctx* appended = s.make(5, &id);
  ASSERT_NE(appended, nullptr);
  EXPECT_EQ(id, 4u);
  ASSERT_EQ(put(appended, 10, text("new")), ODB_OK);
  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 5), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(object_walk(s.db(), 5), (std::vector<uint32_t>{4, 3, 2, 1}));
}

// An object whose record goes into a free slot (the 0-size slot of a removed
// object's own record) is listed at the slot's place: by the walk under way
// when the slot lies ahead of the cursor, not when the walk has passed it.
TEST(ObjectWalk, ObjectWrittenIntoAFreeSlotIsListedAtTheSlot) {
  struct slot_case {
    std::vector<uint32_t> removed;    // of objects 1, 2, 3 of type 5
    uint32_t steps_before;            // walk calls before the new object is made
    bool by_import;                   // ODB_obj_import of id 9, else ODB_obj_new
    std::vector<uint32_t> listed;     // what the whole walk lists
    std::vector<uint32_t> next_walk;  // what the walk after it lists
  };
  const slot_case cases[] = {
      {{2}, 1, true, {3, 9, 1}, {3, 9, 1}},
      {{1}, 1, true, {3, 2, 9}, {3, 2, 9}},
      {{1}, 2, true, {3, 2, 9}, {3, 2, 9}},
      {{3}, 1, true, {2, 1}, {9, 2, 1}},
      {{2}, 1, false, {3, 4, 1}, {3, 4, 1}},
      {{3}, 0, true, {9, 2, 1}, {9, 2, 1}},
      // Of two free slots the one nearer the end of the file is taken.
      {{1, 3}, 0, true, {9, 2}, {9, 2}},
      {{1, 3}, 1, true, {2}, {9, 2}},
  };
  for (const slot_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "objects " << testing::PrintToString(c.removed) << " removed, "
                 << c.steps_before << " steps, " << (c.by_import ? "import" : "new"));
    db_session s;
    std::vector<odb_object_ctx*> objects;
    for (int i = 0; i < 3; ++i) objects.push_back(s.make(5));
    ASSERT_NE(objects[2], nullptr);
    for (const uint32_t removed : c.removed) {
      ASSERT_EQ(ODB_obj_remove(objects[removed - 1]), ODB_OK);
    }
    const int64_t length = static_cast<int64_t>(s.closed_image().size());
    s.reopen();

    void* cursor = nullptr;
    std::vector<uint32_t> listed;
    for (uint32_t i = 0; i < c.steps_before; ++i) {
      const enum_step e = step(s.db(), &cursor, 5);
      ASSERT_EQ(e.code, ODB_OK);
      listed.push_back(e.id);
    }
    if (c.by_import) {
      ASSERT_NE(s.import(5, 9), nullptr);
    } else {
      uint32_t id = 0;
      ASSERT_NE(s.make(5, &id), nullptr);
      EXPECT_EQ(id, 4u);
    }
    for (uint32_t id : rest_of_walk(s.db(), &cursor, 5)) listed.push_back(id);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(object_walk(s.db(), 5), c.next_walk);
    EXPECT_EQ(static_cast<int64_t>(s.closed_image().size()), length) << "the slot was reused";
  }
}

// Removing objects ahead of the cursor, or the one at it, mid-walk: they are
// passed over and the walk goes on after the cursor.
TEST(ObjectWalk, RemovedObjectsArePassedOver) {
  db_session s;
  std::vector<odb_object_ctx*> objects;
  for (int i = 0; i < 4; ++i) objects.push_back(s.make(5));
  ASSERT_NE(objects[3], nullptr);
  void* cursor = nullptr;
  ASSERT_EQ(step(s.db(), &cursor, 5).id, 4u);
  ASSERT_EQ(ODB_obj_remove(objects[3]), ODB_OK);  // the one at the cursor
  ASSERT_EQ(ODB_obj_remove(objects[1]), ODB_OK);  // object 2, ahead
  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 5), (std::vector<uint32_t>{3, 1}));
  ASSERT_EQ(step(s.db(), &cursor, 5).id, 3u);
  ASSERT_EQ(ODB_obj_remove(objects[0]), ODB_OK);
  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 5), std::vector<uint32_t>{});
}

// Type 0 is an ordinary type: its walk lists only live objects of type 0,
// never the deleted records whose zeroed key reads as type 0, and neither
// does the attribute walk or a read through a type-0 context of id 0.
TEST(ObjectWalk, TypeZeroNeverListsDeletedRecords) {
  db_session s;
  odb_object_ctx* doomed = s.make(5);
  odb_object_ctx* kept = s.make(5);
  ASSERT_NE(doomed, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(put(doomed, 10, text("aaa")), ODB_OK);
  ASSERT_EQ(put(doomed, 20, text("bb")), ODB_OK);
  ASSERT_EQ(put(kept, 10, text("resized")), ODB_OK);
  ASSERT_EQ(put(kept, 10, text("resized again")), ODB_OK);
  ASSERT_EQ(ODB_obj_remove(doomed), ODB_OK);
  EXPECT_EQ(object_walk(s.db(), 0), std::vector<uint32_t>{}) << "only deleted records";
  s.reopen();
  EXPECT_EQ(object_walk(s.db(), 0), std::vector<uint32_t>{}) << "reopened";

  uint32_t one = 0, two = 0;
  odb_object_ctx* zero_one = s.make(0, &one);
  ASSERT_NE(zero_one, nullptr);
  ASSERT_EQ(put(zero_one, 7, text("seven")), ODB_OK);
  ASSERT_NE(s.make(0, &two), nullptr);
  odb_object_ctx* five = s.context(5, 2);
  ASSERT_NE(five, nullptr);
  ASSERT_EQ(put(five, 30, text("x")), ODB_OK);
  ASSERT_EQ(erase(five, 30), ODB_OK);  // a deleted record heads the list now
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "same handle");
    if (reopened) s.reopen();
    EXPECT_EQ(object_walk(s.db(), 0), (std::vector<uint32_t>{two, one}));
    odb_object_ctx* any = s.context(0, 0);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(attribute_walk(any), (std::vector<attribute_item>{{7, 5}}));
    // Attribute id 0 through it: the newest live type-0 record, object 2's
    // own record, not the deleted 1-byte record before it.
    uint32_t size = kUntouchedId;
    EXPECT_EQ(ODB_obj_get_attribute(any, 0, 0, nullptr, &size), ODB_OK);
    EXPECT_EQ(size, 0u);
    odb_object_ctx* own = s.context(0, one);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(attribute_walk(own), (std::vector<attribute_item>{{7, 5}}));
  }
}

// A call with another object_type in the middle of a walk goes on from the
// same position, looking for objects of the new type.
TEST(ObjectWalk, ChangeOfTypeMidWalkGoesOnFromTheSamePosition) {
  db_session s;
  // List order: (5,3) (6,2) (5,2) (6,1) (5,1).
  for (const uint32_t type : {5u, 6u, 5u, 6u, 5u}) ASSERT_NE(s.make(type), nullptr);
  struct walk_step {
    uint32_t type;
    uint32_t code;
    uint32_t id;
  };
  const std::vector<std::vector<walk_step>> scripts = {
      {{5, ODB_OK, 3},
       {6, ODB_OK, 2},
       {5, ODB_OK, 2},
       {6, ODB_OK, 1},
       {5, ODB_OK, 1},
       {5, ODB_E_NO_MORE, kUntouchedId}},
      {{6, ODB_OK, 2},
       {5, ODB_OK, 2},
       {5, ODB_OK, 1},
       {6, ODB_E_NO_MORE, kUntouchedId},
       {6, ODB_OK, 2}},
      {{5, ODB_OK, 3}, {5, ODB_OK, 2}, {6, ODB_OK, 1}, {6, ODB_E_NO_MORE, kUntouchedId}},
      {{5, ODB_OK, 3}, {7, ODB_E_NO_MORE, kUntouchedId}, {5, ODB_OK, 3}},
  };
  for (std::size_t n = 0; n < scripts.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "script " << n);
    void* cursor = nullptr;
    for (std::size_t i = 0; i < scripts[n].size(); ++i) {
      const walk_step& w = scripts[n][i];
      SCOPED_TRACE(testing::Message() << "call " << i << " with type " << w.type);
      const enum_step e = step(s.db(), &cursor, w.type);
      EXPECT_EQ(e.code, w.code);
      EXPECT_EQ(e.id, w.id);
      EXPECT_EQ(cursor == nullptr, w.code != ODB_OK);
    }
  }
}

// A null object_id resets the walk: ODB_OK and a null cursor, also in the
// middle of a walk and whatever the cursor held, and the next call starts
// over.
TEST(ObjectWalk, NullIdResetsTheWalk) {
  db_session s;
  for (int i = 0; i < 3; ++i) ASSERT_NE(s.make(5), nullptr);
  void* cursor = nullptr;
  ASSERT_EQ(step(s.db(), &cursor, 5).id, 3u);
  ASSERT_EQ(step(s.db(), &cursor, 5).id, 2u);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(ODB_obj_enum(s.db(), &cursor, 77, nullptr), ODB_OK);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 5), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(ODB_obj_enum(s.db(), &cursor, 5, nullptr), ODB_OK) << "reset of a null cursor";
  EXPECT_EQ(cursor, nullptr);
  // A cursor that was never set is made usable by a reset.
  cursor = as_cursor(static_cast<uintptr_t>(0xCCCCCCCCCCCCCCCCull));
  EXPECT_EQ(ODB_obj_enum(s.db(), &cursor, 5, nullptr), ODB_OK);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 5), (std::vector<uint32_t>{3, 2, 1}));
}

// ---------------------------------------------------------------------------
// Attribute walk

// Attributes 10, 20 and 30, appended in that order, are listed 30, 20, 10
// with their sizes (0 included), before and after reopening; records of other
// objects, of the same id in another type and the object's own record are not.
TEST(AttributeWalk, NewestFirstWithSizes) {
  db_session s;
  uint32_t id = 0;
  odb_object_ctx* ctx = s.make(5, &id);
  odb_object_ctx* neighbour = s.make(5);
  odb_object_ctx* same_id = s.import(6, id);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(neighbour, nullptr);
  ASSERT_NE(same_id, nullptr);
  ASSERT_EQ(put(ctx, 10, text("ten")), ODB_OK);
  ASSERT_EQ(put(neighbour, 15, text("n")), ODB_OK);
  ASSERT_EQ(put(ctx, 20, bytes{}), ODB_OK);
  ASSERT_EQ(put(same_id, 25, text("other type")), ODB_OK);
  ASSERT_EQ(put(ctx, 30, text("thirty!")), ODB_OK);
  const std::vector<attribute_item> expected{{30, 7}, {20, 0}, {10, 3}};
  EXPECT_EQ(attribute_walk(ctx), expected);
  EXPECT_EQ(attribute_walk(ctx), expected) << "the walk starts over after ODB_E_NO_MORE";
  s.reopen();
  ctx = s.context(5, id);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(attribute_walk(ctx), expected);
}

// An object without attributes ends its walk at once, its own record never
// reported; so does its walk when the own record lies between attributes.
TEST(AttributeWalk, ObjectOwnRecordIsNeverListed) {
  db_session s;
  s.close();
  // List order: (5,1,20), (5,2,OBJ), (5,1,OBJ), (5,1,10).
  write_file(s.path(), concat({new_file_header(), record(5, 1, 10, text("a")),
                               record(5, 1, ODB_ATTR_OBJECT, {}), record(5, 2, ODB_ATTR_OBJECT, {}),
                               record(5, 1, 20, text("bb"))}));
  s.reopen();
  odb_object_ctx* bare = s.context(5, 2);
  ASSERT_NE(bare, nullptr);
  expect_no_more(next_attribute(bare));
  expect_no_more(next_attribute(bare));
  odb_object_ctx* mixed = s.context(5, 1);
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(attribute_walk(mixed), (std::vector<attribute_item>{{20, 2}, {10, 1}}));

  odb_object_ctx* made = s.make(5);
  ASSERT_NE(made, nullptr);
  expect_no_more(next_attribute(made));
}

// The walk can delete the attribute it just got and go on; deleted records
// ahead are passed over; a walk left mid-way goes on at the next call.
TEST(AttributeWalk, DeletingMidWalk) {
  db_session s;
  odb_object_ctx* ctx = s.make(5);
  ASSERT_NE(ctx, nullptr);
  for (const uint32_t attribute : {10u, 20u, 30u})
    ASSERT_EQ(put(ctx, attribute, text("abc")), ODB_OK);

  expect_attribute(next_attribute(ctx), 30, 3);
  ASSERT_EQ(erase(ctx, 30), ODB_OK);
  expect_attribute(next_attribute(ctx), 20, 3);
  ASSERT_EQ(erase(ctx, 20), ODB_OK);
  uint32_t size = 0;
  ASSERT_EQ(ODB_obj_get_attribute(ctx, 10, 0, nullptr, &size), ODB_OK);  // no effect on the walk
  expect_attribute(next_attribute(ctx), 10, 3);
  ASSERT_EQ(erase(ctx, 10), ODB_OK);
  expect_no_more(next_attribute(ctx));
  expect_no_more(next_attribute(ctx));

  for (const uint32_t attribute : {40u, 50u, 60u})
    ASSERT_EQ(put(ctx, attribute, text("de")), ODB_OK);
  expect_attribute(next_attribute(ctx), 60, 2);
  ASSERT_EQ(erase(ctx, 40), ODB_OK);  // ahead of the cursor
  expect_attribute(next_attribute(ctx), 50, 2);
  expect_no_more(next_attribute(ctx));
}

// Values written mid-walk: one resized (appended) is not seen again by the
// walk under way, one written into a free slot ahead of the cursor is.
TEST(AttributeWalk, WritesMidWalk) {
  db_session s;
  odb_object_ctx* ctx = s.make(5);
  ASSERT_NE(ctx, nullptr);
  for (const uint32_t attribute : {10u, 20u, 30u})
    ASSERT_EQ(put(ctx, attribute, text("abc")), ODB_OK);
  ASSERT_EQ(erase(ctx, 20), ODB_OK);  // a free slot of 3 bytes between 30 and 10

  expect_attribute(next_attribute(ctx), 30, 3);
  ASSERT_EQ(put(ctx, 40, text("xyz")), ODB_OK);     // into 20's slot, ahead
  ASSERT_EQ(put(ctx, 30, text("longer")), ODB_OK);  // appended, behind
  expect_attribute(next_attribute(ctx), 40, 3);
  expect_attribute(next_attribute(ctx), 10, 3);
  expect_no_more(next_attribute(ctx));
  EXPECT_EQ(attribute_walk(ctx), (std::vector<attribute_item>{{30, 6}, {40, 3}, {10, 3}}));

  // A same-size rewrite mid-walk keeps the attribute where it was.
  expect_attribute(next_attribute(ctx), 30, 6);
  ASSERT_EQ(put(ctx, 40, text("XYZ")), ODB_OK);
  expect_attribute(next_attribute(ctx), 40, 3);
  expect_attribute(next_attribute(ctx), 10, 3);
  expect_no_more(next_attribute(ctx));
}

// Two contexts on one object walk its attributes independently.
TEST(AttributeWalk, TwoContextsWalkIndependently) {
  db_session s;
  uint32_t id = 0;
  odb_object_ctx* maker = s.make(5, &id);
  ASSERT_NE(maker, nullptr);
  for (const uint32_t attribute : {10u, 20u, 30u})
    ASSERT_EQ(put(maker, attribute, text("v")), ODB_OK);
  odb_object_ctx* a = s.context(5, id);
  odb_object_ctx* b = s.context(5, id);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  expect_attribute(next_attribute(a), 30, 1);
  expect_attribute(next_attribute(b), 30, 1);
  expect_attribute(next_attribute(b), 20, 1);
  expect_attribute(next_attribute(a), 20, 1);
  expect_attribute(next_attribute(a), 10, 1);
  expect_no_more(next_attribute(a));
  expect_attribute(next_attribute(b), 10, 1);
  expect_attribute(next_attribute(a), 30, 1);  // a starts over, b is at its end
  expect_no_more(next_attribute(b));
  EXPECT_EQ(attribute_walk(maker), (std::vector<attribute_item>{{30, 1}, {20, 1}, {10, 1}}));
}

// A context that has walked part of its object and read from it sees at once
// every change made through another context: its walk goes on from where it
// stood, its reads give what the object holds now. Objects small and large
// enough to be read with and without a search (up to 13 records).
TEST(AttributeWalk, ReadsAndWalkFollowChangesMadeThroughAnotherContext) {
  struct change_case {
    const char* name;
    // The change, made through the writer on the object with attributes
    // 1..n (written in that order, so listed n first), after the reader
    // took its first step (attribute n).
    void (*change)(odb_object_ctx* writer, uint32_t n);
    // What the reader's walk lists next, and what its gets give afterwards
    // (empty: the attribute is absent).
    std::vector<uint32_t> (*rest)(uint32_t n);
    std::vector<std::pair<uint32_t, std::string>> (*reads)(uint32_t n);
  };
  static const auto below = [](uint32_t top) {
    std::vector<uint32_t> ids;
    for (uint32_t a = top; a > 0; --a) ids.push_back(a);
    return ids;
  };
  const change_case cases[] = {
      {"resize of the next attribute (a new record ahead of the walk)",
       [](odb_object_ctx* w, uint32_t n) { ASSERT_EQ(put(w, n - 1, text("longer")), ODB_OK); },
       [](uint32_t n) { return below(n - 2); },
       [](uint32_t n) {
         return std::vector<std::pair<uint32_t, std::string>>{{n - 1, "longer"}, {1, "va"}};
       }},
      {"deletion of the next attribute",
       [](odb_object_ctx* w, uint32_t n) { ASSERT_EQ(erase(w, n - 1), ODB_OK); },
       [](uint32_t n) { return below(n - 2); },
       [](uint32_t n) {
         return std::vector<std::pair<uint32_t, std::string>>{
             {n - 1, ""}, {n, "v" + std::string(1, static_cast<char>('a' + n - 1))}};
       }},
      {"a new attribute appended ahead of the walk",
       [](odb_object_ctx* w, uint32_t) { ASSERT_EQ(put(w, 100, text("zz")), ODB_OK); },
       [](uint32_t n) { return below(n - 1); },
       [](uint32_t) { return std::vector<std::pair<uint32_t, std::string>>{{100, "zz"}, {1, "va"}}; }},
      {"a new attribute in the free slot of the oldest one, behind the walk",
       [](odb_object_ctx* w, uint32_t) {
         ASSERT_EQ(erase(w, 1), ODB_OK);
         ASSERT_EQ(put(w, 100, text("zz")), ODB_OK);
       },
       [](uint32_t n) {
         std::vector<uint32_t> ids = below(n - 1);
         ids.back() = 100;  // where 1 was
         return ids;
       },
       [](uint32_t) { return std::vector<std::pair<uint32_t, std::string>>{{100, "zz"}, {1, ""}}; }},
      {"a same-size rewrite in place",
       [](odb_object_ctx* w, uint32_t n) { ASSERT_EQ(put(w, n - 1, text("ww")), ODB_OK); },
       [](uint32_t n) { return below(n - 1); },
       [](uint32_t n) { return std::vector<std::pair<uint32_t, std::string>>{{n - 1, "ww"}}; }},
      {"removal of the object",
       [](odb_object_ctx* w, uint32_t) { ASSERT_EQ(ODB_obj_remove(w), ODB_OK); },
       [](uint32_t) { return std::vector<uint32_t>{}; },
       [](uint32_t n) {
         return std::vector<std::pair<uint32_t, std::string>>{{1, ""}, {n, ""}, {0, ""}};
       }},
  };
  for (const uint32_t n : {3u, 7u, 12u}) {
    for (const change_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " attributes");
      db_session s;
      uint32_t id = 0;
      odb_object_ctx* writer = s.make(5, &id);
      ASSERT_NE(writer, nullptr);
      for (uint32_t a = 1; a <= n; ++a) {
        ASSERT_EQ(put(writer, a, text("v" + std::string(1, static_cast<char>('a' + a - 1)))), ODB_OK);
      }
      odb_object_ctx* reader = s.context(5, id);
      ASSERT_NE(reader, nullptr);
      expect_attribute(next_attribute(reader), n, 2);
      uint8_t buffer[16] = {};
      uint32_t size = sizeof buffer;
      ASSERT_EQ(ODB_obj_get_attribute(reader, 1, 0, buffer, &size), ODB_OK);
      ASSERT_EQ(std::string(buffer, buffer + size), "va");

      c.change(writer, n);
      std::vector<uint32_t> listed;
      for (attribute_step a = next_attribute(reader); a.code == ODB_OK; a = next_attribute(reader)) {
        listed.push_back(a.attribute_id);
        if (listed.size() > 20) break;
      }
      EXPECT_EQ(listed, c.rest(n));
      for (const auto& [attribute, expected] : c.reads(n)) {
        size = sizeof buffer;
        const uint32_t code = ODB_obj_get_attribute(reader, attribute, 0, buffer, &size);
        if (expected.empty()) {
          EXPECT_EQ(code, ODB_E_ATTRIBUTE_NOT_FOUND) << "attribute " << attribute;
        } else {
          ASSERT_EQ(code, ODB_OK) << "attribute " << attribute;
          EXPECT_EQ(std::string(buffer, buffer + size), expected) << "attribute " << attribute;
        }
      }
    }
  }
}

// ODB_obj_remove ends a walk under way, whether it goes through the walking
// context or another one; the context stays usable and walks nothing.
TEST(AttributeWalk, RemoveEndsTheWalk) {
  for (const bool through_walker : {true, false}) {
    SCOPED_TRACE(through_walker ? "removed through the walking context" : "through another");
    db_session s;
    uint32_t id = 0;
    odb_object_ctx* ctx = s.make(5, &id);
    odb_object_ctx* other = s.make(5);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(other, nullptr);
    for (const uint32_t attribute : {10u, 20u, 30u})
      ASSERT_EQ(put(ctx, attribute, text("v")), ODB_OK);
    ASSERT_EQ(put(other, 10, text("kept")), ODB_OK);
    odb_object_ctx* second = s.context(5, id);
    ASSERT_NE(second, nullptr);
    expect_attribute(next_attribute(ctx), 30, 1);
    ASSERT_EQ(ODB_obj_remove(through_walker ? ctx : second), ODB_OK);
    expect_no_more(next_attribute(ctx));
    expect_no_more(next_attribute(ctx));
    expect_no_more(next_attribute(second));
    EXPECT_EQ(attribute_walk(other), (std::vector<attribute_item>{{10, 4}}));
  }
}

// The attribute walk of a context of object id 0 lists the attributes of
// every object of the type, in list order.
TEST(AttributeWalk, ContextOfObjectIdZeroListsEveryObjectOfTheType) {
  db_session s;
  odb_object_ctx* one = s.make(5);
  odb_object_ctx* two = s.make(5);
  odb_object_ctx* foreign = s.make(6);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(foreign, nullptr);
  ASSERT_EQ(put(one, 10, text("a")), ODB_OK);
  ASSERT_EQ(put(foreign, 11, text("bb")), ODB_OK);
  ASSERT_EQ(put(two, 20, text("ccc")), ODB_OK);
  ASSERT_EQ(put(one, 30, text("dddd")), ODB_OK);
  ASSERT_EQ(put(two, 10, bytes{}), ODB_OK);
  const std::vector<attribute_item> expected{{10, 0}, {30, 4}, {20, 3}, {10, 1}};
  odb_object_ctx* any = s.context(5, 0);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(attribute_walk(any), expected);
  s.reopen();
  any = s.context(5, 0);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(attribute_walk(any), expected);
}

// ---------------------------------------------------------------------------
// Refused arguments

// A null cursor pointer is refused, for a step and for a reset; the handle is
// tested before it.
TEST(ObjectWalk, NullCursorPointerIsRefused) {
  db_session s;
  ASSERT_NE(s.make(5), nullptr);
  uint32_t id = kUntouchedId;
  EXPECT_EQ(ODB_obj_enum(s.db(), nullptr, 5, &id), ODB_E_BAD_PARAMETER);
  EXPECT_EQ(id, kUntouchedId);
  EXPECT_EQ(ODB_obj_enum(s.db(), nullptr, 5, nullptr), ODB_E_BAD_PARAMETER);
  EXPECT_EQ(ODB_obj_enum(nullptr, nullptr, 5, &id), ODB_E_BAD_HANDLE);
  EXPECT_EQ(ODB_obj_enum(nullptr, nullptr, 5, nullptr), ODB_E_BAD_HANDLE);
  EXPECT_EQ(id, kUntouchedId);
  EXPECT_EQ(object_walk(s.db(), 5), (std::vector<uint32_t>{1}));
}

// A null output of the attribute walk is refused and the walk does not move:
// at its start, and in its middle.
TEST(AttributeWalk, NullOutputsAreRefused) {
  db_session s;
  odb_object_ctx* ctx = s.make(5);
  ASSERT_NE(ctx, nullptr);
  for (const uint32_t attribute : {10u, 20u, 30u})
    ASSERT_EQ(put(ctx, attribute, text("v")), ODB_OK);
  auto refuse_all = [&] {
    uint32_t attribute_id = kUntouchedId, data_size = kUntouchedId;
    EXPECT_EQ(ODB_obj_attribute_enum(ctx, nullptr, &data_size), ODB_E_BAD_PARAMETER);
    EXPECT_EQ(data_size, kUntouchedId);
    EXPECT_EQ(ODB_obj_attribute_enum(ctx, &attribute_id, nullptr), ODB_E_BAD_PARAMETER);
    EXPECT_EQ(attribute_id, kUntouchedId);
    EXPECT_EQ(ODB_obj_attribute_enum(ctx, nullptr, nullptr), ODB_E_BAD_PARAMETER);
  };
  refuse_all();
  expect_attribute(next_attribute(ctx), 30, 1);
  refuse_all();
  expect_attribute(next_attribute(ctx), 20, 1);
  expect_attribute(next_attribute(ctx), 10, 1);
  refuse_all();
  expect_no_more(next_attribute(ctx));
}

// Cursor values that are no position of this handle are refused and left as
// they were, without being followed: values never reset, stack garbage
// patterns, addresses of other things.
TEST(ObjectWalk, CursorThatIsNoPositionOfTheHandleIsRefused) {
  db_session s;
  odb_object_ctx* ctx = s.make(5);
  for (int i = 0; i < 2; ++i) ASSERT_NE(s.make(5), nullptr);
  ASSERT_NE(ctx, nullptr);
  int local = 0;
  const uintptr_t values[] = {
      0x1,
      0x1234,
      0x10,
      static_cast<uintptr_t>(0xCCCCCCCCCCCCCCCCull),
      static_cast<uintptr_t>(0xCDCDCDCDCDCDCDCDull),
      static_cast<uintptr_t>(0xDEADBEEFDEADBEEFull),
      static_cast<uintptr_t>(0xFEEEFEEEFEEEFEEEull),
      static_cast<uintptr_t>(0xBAADF00DBAADF00Dull),
      ~uintptr_t{0},
      ~uintptr_t{0} - 1,
      uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1),
      reinterpret_cast<uintptr_t>(&local),
      reinterpret_cast<uintptr_t>(s.db()),
      reinterpret_cast<uintptr_t>(ctx),
  };
  for (const uintptr_t value : values) {
    SCOPED_TRACE(testing::Message() << "cursor " << std::hex << value);
    void* cursor = as_cursor(value);
    for (const uint32_t type : {5u, 0u}) {
      const enum_step e = step(s.db(), &cursor, type);
      EXPECT_EQ(e.code, ODB_E_BAD_PARAMETER);
      EXPECT_EQ(e.id, kUntouchedId);
      EXPECT_EQ(cursor, as_cursor(value));
    }
  }
  EXPECT_EQ(local, 0);
  EXPECT_EQ(object_walk(s.db(), 5), (std::vector<uint32_t>{3, 2, 1}));
}

// A cursor of one open handle is refused by another, whether the other has
// a file of its own with the same records or is a second handle on the same
// file; the walk it came from goes on unharmed.
TEST(ObjectWalk, CursorOfAnotherHandleIsRefused) {
  db_session s;
  db_session twin;
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(s.make(5), nullptr);
    ASSERT_NE(twin.make(5), nullptr);
  }
  s.reopen();
  twin.reopen();
  odb_database* same_file = nullptr;
  ASSERT_EQ(open_db(s.path(), ODB_INIT_READ_ONLY, &same_file), ODB_OK);

  void* cursor = nullptr;
  ASSERT_EQ(step(s.db(), &cursor, 5).id, 3u);
  ASSERT_EQ(step(s.db(), &cursor, 5).id, 2u);
  void* const taken = cursor;
  for (odb_database* other : {twin.db(), same_file}) {
    SCOPED_TRACE(other == same_file ? "same file" : "twin file");
    const enum_step e = step(other, &cursor, 5);
    EXPECT_EQ(e.code, ODB_E_BAD_PARAMETER);
    EXPECT_EQ(e.id, kUntouchedId);
    EXPECT_EQ(cursor, taken);
  }
  // And the other way round.
  void* foreign = nullptr;
  ASSERT_EQ(step(same_file, &foreign, 5).id, 3u);
  void* const foreign_taken = foreign;
  EXPECT_EQ(step(s.db(), &foreign, 5).code, ODB_E_BAD_PARAMETER);
  EXPECT_EQ(foreign, foreign_taken);

  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 5), (std::vector<uint32_t>{1}));
  EXPECT_EQ(rest_of_walk(same_file, &foreign, 5), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(ODB_close(same_file), ODB_OK);
}

// A cursor kept past ODB_close is refused by a handle opened afterwards on
// the same file, which may well sit in the same memory.
TEST(ObjectWalk, CursorKeptPastACloseIsRefused) {
  db_session s;
  for (int i = 0; i < 3; ++i) ASSERT_NE(s.make(5), nullptr);
  s.reopen();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    void* cursor = nullptr;
    ASSERT_EQ(step(s.db(), &cursor, 5).id, 3u);
    if (round % 2 == 1) {
      ASSERT_EQ(step(s.db(), &cursor, 5).id, 2u);
    }
    void* const kept = cursor;
    s.reopen();
    const enum_step e = step(s.db(), &cursor, 5);
    EXPECT_EQ(e.code, ODB_E_BAD_PARAMETER);
    EXPECT_EQ(e.id, kUntouchedId);
    EXPECT_EQ(cursor, kept);
  }
  EXPECT_EQ(object_walk(s.db(), 5), (std::vector<uint32_t>{3, 2, 1}));
}

// A bad handle is refused before anything else, and the cursor is left as
// it was, also for a reset.
TEST(ObjectWalk, BadHandleLeavesTheCursorAlone) {
  db_session s;
  for (int i = 0; i < 3; ++i) ASSERT_NE(s.make(5), nullptr);
  void* cursor = nullptr;
  ASSERT_EQ(step(s.db(), &cursor, 5).id, 3u);
  void* const mid_walk = cursor;
  std::vector<unsigned char> not_a_handle(sizeof(odb_database), 0);
  for (odb_database* bad : {static_cast<odb_database*>(nullptr),
                            reinterpret_cast<odb_database*>(not_a_handle.data())}) {
    SCOPED_TRACE(bad == nullptr ? "null handle" : "untagged block");
    for (void* held : {mid_walk, static_cast<void*>(nullptr), as_cursor(0x1234)}) {
      void* c = held;
      const enum_step e = step(bad, &c, 5);
      EXPECT_EQ(e.code, ODB_E_BAD_HANDLE);
      EXPECT_EQ(e.id, kUntouchedId);
      EXPECT_EQ(c, held);
      EXPECT_EQ(ODB_obj_enum(bad, &c, 5, nullptr), ODB_E_BAD_HANDLE) << "reset";
      EXPECT_EQ(c, held);
    }
  }
  EXPECT_EQ(rest_of_walk(s.db(), &cursor, 5), (std::vector<uint32_t>{2, 1}));
}

// The attribute walk tests its context first: null or untagged gives
// ODB_E_BAD_OBJECT, a context whose database is not a handle
// ODB_E_BAD_HANDLE, also with null outputs.
TEST(AttributeWalk, BadContextIsRefusedFirst) {
  db_session s;
  odb_object_ctx* real = s.make(5);
  ASSERT_NE(real, nullptr);
  ASSERT_EQ(put(real, 10, text("v")), ODB_OK);
  const spoiled_contexts spoiled(real);
  for (const spoiled_contexts::spoiled& c : spoiled.cases()) {
    SCOPED_TRACE(c.what);
    const attribute_step a = next_attribute(c.context);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.attribute_id, kUntouchedId);
    EXPECT_EQ(a.data_size, kUntouchedId);
    EXPECT_EQ(ODB_obj_attribute_enum(c.context, nullptr, nullptr), c.code);
  }
  EXPECT_EQ(attribute_walk(real), (std::vector<attribute_item>{{10, 1}}));
}

// After ODB_destroy and before ODB_close both walks return ODB_E_BAD_HANDLE,
// before any other argument test, and leave their cursors where they were.
TEST(Walks, DestroyedHandleRefusesBothWalks) {
  scratch_dir dir;
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(dir.file("doomed.xdb"), ODB_INIT_CREATE, &db), ODB_OK);
  std::vector<odb_object_ctx*> objects(3, nullptr);
  for (odb_object_ctx*& ctx : objects) {
    uint32_t id = 0;
    ASSERT_EQ(ODB_obj_new(db, 5, &id, &ctx), ODB_OK);
  }
  odb_object_ctx* ctx = objects[0];
  for (const uint32_t attribute : {10u, 20u}) ASSERT_EQ(put(ctx, attribute, text("v")), ODB_OK);
  void* cursor = nullptr;
  ASSERT_EQ(step(db, &cursor, 5).id, 3u);
  expect_attribute(next_attribute(ctx), 20, 1);
  void* const mid_walk = cursor;
  const uint32_t attribute_cursor = ctx->cursor;
  ASSERT_EQ(ODB_destroy(db), ODB_OK);

  for (void* held : {mid_walk, static_cast<void*>(nullptr), as_cursor(0x1234)}) {
    void* c = held;
    const enum_step e = step(db, &c, 5);
    EXPECT_EQ(e.code, ODB_E_BAD_HANDLE);
    EXPECT_EQ(e.id, kUntouchedId);
    EXPECT_EQ(c, held);
    EXPECT_EQ(ODB_obj_enum(db, &c, 5, nullptr), ODB_E_BAD_HANDLE) << "reset";
    EXPECT_EQ(c, held);
  }
  EXPECT_EQ(ODB_obj_enum(db, nullptr, 5, nullptr), ODB_E_BAD_HANDLE);
  const attribute_step a = next_attribute(ctx);
  EXPECT_EQ(a.code, ODB_E_BAD_HANDLE);
  EXPECT_EQ(a.attribute_id, kUntouchedId);
  EXPECT_EQ(a.data_size, kUntouchedId);
  EXPECT_EQ(ODB_obj_attribute_enum(ctx, nullptr, nullptr), ODB_E_BAD_HANDLE);
  EXPECT_EQ(ctx->cursor, attribute_cursor);
  for (odb_object_ctx* c : objects) {
    EXPECT_EQ(ODB_obj_close_ctx(c), ODB_OK);
  }
  EXPECT_EQ(ODB_close(db), ODB_OK);
}
