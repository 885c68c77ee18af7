// SPDX-License-Identifier: MIT
// Uses an installed xferdb's C++ interface the way an outside program does:
// the header from <xferdb/xferdb.hpp>, the library from the install tree.
// Creates a database at the path given, writes and reads an attribute, walks
// both enumerations, opens the file again read-only (a write there throws),
// and destroys it. Prints "consumer: ok" and exits with 0 when every result is
// the expected one.
//
// Usage: consumer_cpp PATH
#include <xferdb/xferdb.hpp>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect_true(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s: not as expected\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer_cpp PATH\n");
    return 2;
  }
  const std::string path = argv[1];
  try {
    expect_true(xferdb::api_level() == ODB_API_LEVEL, "interface level");
    std::uint32_t id = 0;
    {
      xferdb::database db = xferdb::database::create(path);
      xferdb::object obj = db.new_object(7);
      id = obj.id();
      expect_true(id == 1, "first id of type 7");
      obj.set(42, "installed");
      db.close();
      expect_true(!obj.is_open(), "object closed with its database");
    }

    xferdb::database db = xferdb::database::open_read_only(path);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t listed : db.objects(7)) ids.push_back(listed);
    expect_true(ids == std::vector<std::uint32_t>{id}, "object walk");
    std::optional<xferdb::object> obj = db.find(7, id);
    expect_true(obj.has_value(), "object found");
    expect_true(!db.find(7, id + 1), "missing object not found");
    if (obj) {
      std::vector<xferdb::attribute_info> listed;
      for (const xferdb::attribute_info& info : obj->attributes()) listed.push_back(info);
      expect_true(listed.size() == 1 && listed[0].id == 42 && listed[0].size == 9,
                  "attribute walk");
      expect_true(obj->get_string(42) == std::string("installed"), "value read back");
      expect_true(!obj->size(43), "missing attribute");
      try {
        obj->set(42, "x");
        expect_true(false, "write when read-only");
      } catch (const xferdb::error& refused) {
        expect_true(refused.code() == ODB_E_WRITE &&
                        std::strcmp(refused.function(), "ODB_obj_set_attribute") == 0 &&
                        std::strcmp(refused.name(), "ODB_E_WRITE") == 0,
                    "the error of a write when read-only");
      }
    }
    db.destroy();
    expect_true(!obj || !obj->is_open(), "object closed by destroy");
    std::FILE* gone = std::fopen(path.c_str(), "rb");
    expect_true(gone == nullptr, "file deleted");
    if (gone != nullptr) std::fclose(gone);
  } catch (const xferdb::error& failure) {
    std::fprintf(stderr, "consumer_cpp: %s\n", failure.what());
    return 1;
  }
  if (failures != 0) {
    std::fprintf(stderr, "consumer_cpp: %d failure(s)\n", failures);
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
