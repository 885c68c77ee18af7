// SPDX-License-Identifier: MIT
// Writes through the context of a removed object: a write, a resize and a
// delete are refused with ODB_E_OBJECT_NOT_FOUND and leave the file as it
// was, through the context that removed the object and through another one;
// reads and walks answer as before; an object imported later under the same
// key starts without attributes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace odb_test;

namespace {

constexpr uint32_t kType = 7;
constexpr uint32_t kId = 3;

uint32_t put(odb_object_ctx* ctx, uint32_t attribute_id, const std::string& v) {
  return ODB_obj_set_attribute(ctx, attribute_id, 0, v.data(), static_cast<uint32_t>(v.size()));
}

enum class refused_call { write, resize, overwrite, delete_present, delete_absent };

const char* call_name(refused_call c) {
  switch (c) {
    case refused_call::write: return "write of a new attribute";
    case refused_call::resize: return "resize";
    case refused_call::overwrite: return "overwrite of the same size";
    case refused_call::delete_present: return "delete of an attribute it had";
    case refused_call::delete_absent: return "delete of an attribute it never had";
  }
  return "?";
}

uint32_t make_call(odb_object_ctx* ctx, refused_call c) {
  switch (c) {
    case refused_call::write: return put(ctx, 40, "orphan");
    case refused_call::resize: return put(ctx, 2, "a longer value");
    case refused_call::overwrite: return put(ctx, 2, "xyz");
    case refused_call::delete_present: return ODB_obj_set_attribute(ctx, 2, 0, nullptr, 0);
    case refused_call::delete_absent: return ODB_obj_set_attribute(ctx, 41, 0, nullptr, 0);
  }
  return ODB_OK;
}

struct removal_case {
  const char* name;
  uint32_t attributes;     // of the object before its removal: few fit a context's view, many do not
  bool through_other;      // the write goes through a second context made before the removal
  bool remove_whole_type;  // removed through a context of object id 0
};

// Printed by name (GoogleTest would print the bytes, padding included).
void PrintTo(const removal_case& c, std::ostream* os) { *os << c.name; }

class RemovedObject : public ::testing::TestWithParam<removal_case> {};

// Builds the object with its attributes beside a neighbour, removes it, and
// returns the context the calls go through (the session keeps both).
odb_object_ctx* removed_object(db_session& s, const removal_case& c) {
  odb_object_ctx* ctx = s.import(kType, kId);
  odb_object_ctx* other = s.context(kType, kId);
  odb_object_ctx* neighbour = s.import(kType + 1, kId);
  if (ctx == nullptr || other == nullptr || neighbour == nullptr) return nullptr;
  EXPECT_EQ(put(ctx, 2, "abc"), ODB_OK);
  for (uint32_t a = 3; a < 2 + c.attributes; ++a) EXPECT_EQ(put(ctx, a, "v" + std::to_string(a)), ODB_OK);
  EXPECT_EQ(put(neighbour, 2, "kept"), ODB_OK);
  if (c.remove_whole_type) {
    odb_object_ctx* type = s.context(kType, 0);
    if (type == nullptr) return nullptr;
    EXPECT_EQ(ODB_obj_remove(type), ODB_OK);
  } else {
    EXPECT_EQ(ODB_obj_remove(ctx), ODB_OK);
  }
  return c.through_other ? other : ctx;
}

TEST_P(RemovedObject, RefusesEveryWriteAndWritesNothing) {
  const removal_case& c = GetParam();
  for (refused_call call : {refused_call::write, refused_call::resize, refused_call::overwrite,
                            refused_call::delete_present, refused_call::delete_absent}) {
    SCOPED_TRACE(call_name(call));
    db_session reference;
    ASSERT_NE(removed_object(reference, c), nullptr);
    const bytes untouched = reference.closed_image();

    db_session s;
    odb_object_ctx* ctx = removed_object(s, c);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(make_call(ctx, call), ODB_E_OBJECT_NOT_FOUND);
    // Reads and walks answer as they did.
    uint32_t size = 0;
    EXPECT_EQ(ODB_obj_get_attribute(ctx, 2, 0, nullptr, &size), ODB_E_ATTRIBUTE_NOT_FOUND);
    EXPECT_EQ(ODB_obj_get_attribute(ctx, ODB_ATTR_OBJECT, 0, nullptr, &size),
              ODB_E_ATTRIBUTE_NOT_FOUND);
    EXPECT_TRUE(attribute_walk(ctx).empty());
    EXPECT_EQ(s.closed_image(), untouched) << "the refused call changed the file";
  }
}

TEST_P(RemovedObject, ALaterImportOfTheSameKeyHasNoAttribute) {
  const removal_case& c = GetParam();
  db_session s;
  odb_object_ctx* ctx = removed_object(s, c);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(put(ctx, 2, "orphan"), ODB_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(put(ctx, 40, "orphan"), ODB_E_OBJECT_NOT_FOUND);

  odb_object_ctx* again = s.import(kType, kId);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(attribute_walk(again).empty());
  uint32_t size = 0;
  EXPECT_EQ(ODB_obj_get_attribute(again, 2, 0, nullptr, &size), ODB_E_ATTRIBUTE_NOT_FOUND);
  // The old context names the object again, and writes through it go in.
  EXPECT_EQ(put(ctx, 5, "new"), ODB_OK);
  s.reopen();
  odb_object_ctx* reopened = s.context(kType, kId);
  ASSERT_NE(reopened, nullptr);
  const std::vector<attribute_item> walk = attribute_walk(reopened);
  ASSERT_EQ(walk.size(), 1u);
  EXPECT_EQ(walk[0].first, 5u);
}

// A removal through another context, after writes through the first had
// found the object live, is seen by the next write through the first.
TEST(RemovedObjectSeen, ThroughAContextThatWroteBefore) {
  for (uint32_t attributes : {1u, 12u}) {
    SCOPED_TRACE(std::to_string(attributes) + " attributes");
    db_session s;
    odb_object_ctx* writer = s.import(kType, kId);
    odb_object_ctx* remover = s.context(kType, kId);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(remover, nullptr);
    for (uint32_t a = 2; a < 2 + attributes; ++a) ASSERT_EQ(put(writer, a, "abc"), ODB_OK);
    ASSERT_EQ(put(writer, 2, "xyz"), ODB_OK);  // in place
    ASSERT_EQ(ODB_obj_remove(remover), ODB_OK);
    EXPECT_EQ(put(writer, 2, "xyz"), ODB_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(put(writer, 99, "new"), ODB_E_OBJECT_NOT_FOUND);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovedObject,
    ::testing::Values(removal_case{"FewAttributes", 1, false, false},
                      removal_case{"FewAttributesOtherContext", 1, true, false},
                      removal_case{"ManyAttributes", 12, false, false},
                      removal_case{"ManyAttributesOtherContext", 12, true, false},
                      removal_case{"WholeType", 3, false, true},
                      removal_case{"WholeTypeManyAttributes", 12, true, true}),
    [](const ::testing::TestParamInfo<removal_case>& info) { return info.param.name; });

}  // namespace
