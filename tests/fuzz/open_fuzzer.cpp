// SPDX-License-Identifier: MIT
// Fuzz target: open an arbitrary file image and, when it opens, walk and read
// everything in it, then change it and open it again.
//
// Never a crash, a hang or an out-of-bounds access; every result a code of the
// table. A file that opens must open again after any change the library made
// to it, and every value of it must read back whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "xferdb/store/database.h"
#include "xferdb/xferdb.h"

namespace {

const std::set<uint32_t> kCodes = {
    ODB_OK,        ODB_E_NO_MORE,           ODB_E_OPEN_FAILED,       ODB_E_BAD_OBJECT,
    ODB_E_BAD_FORMAT, ODB_E_CREATE_FAILED, ODB_E_BAD_HANDLE,        ODB_E_READ,
    ODB_E_WRITE,   ODB_E_BAD_RECORD,        ODB_E_OBJECT_EXISTS,     ODB_E_OBJECT_NOT_FOUND,
    ODB_E_ATTRIBUTE_NOT_FOUND, ODB_E_BAD_PARAMETER, ODB_E_NO_MEMORY};

[[noreturn]] void fail(const char* what, uint32_t code) {
  std::fprintf(stderr, "open_fuzzer: %s returned 0x%08X\n", what, static_cast<unsigned>(code));
  std::abort();
}

uint32_t checked(const char* what, uint32_t code) {
  if (kCodes.count(code) == 0) fail(what, code);
  return code;
}

// The one scratch file of the process (fuzz_scratch.h), which every input
// rewrites.
const std::string& scratch_path() {
  static const std::string path = fuzz_scratch::path("open", "db");
  return path;
}

void write_image(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, size, 1, f) != 1) std::abort();
  std::fclose(f);
}

// The object types that live object records of the handle have.
std::set<uint32_t> object_types(odb_database* db) {
  std::set<uint32_t> types;
  for (uint32_t i = 0; i < db->records.count; ++i) {
    const odb::odb_record_entry* e = odb::odb_index_at(db->records, i);
    if ((e->flags & 1) == 0 && e->attribute_id == ODB_ATTR_OBJECT) types.insert(e->object_type);
  }
  return types;
}

// Walks every object of every type and reads every attribute in full.
// Returns the number of values read.
size_t walk_and_read(odb_database* db) {
  size_t values = 0;
  for (uint32_t type : object_types(db)) {
    void* cursor = nullptr;
    uint32_t id = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      const uint32_t code = checked("ODB_obj_enum", ODB_obj_enum(db, &cursor, type, &id));
      if (code == ODB_E_NO_MORE) break;
      if (code != ODB_OK) fail("ODB_obj_enum", code);
      odb_object_ctx* ctx = nullptr;
      if (checked("ODB_obj_create_ctx", ODB_obj_create_ctx(db, type, id, 0, &ctx)) != ODB_OK) {
        fail("ODB_obj_create_ctx of a listed object", 0);
      }
      uint32_t attribute = 0, size = 0;
      while (checked("ODB_obj_attribute_enum", ODB_obj_attribute_enum(ctx, &attribute, &size)) ==
             ODB_OK) {
        std::vector<uint8_t> value(size + 1, 0xA5);
        uint32_t capacity = size;
        const uint32_t code = checked("ODB_obj_get_attribute",
                                      ODB_obj_get_attribute(ctx, attribute, 0, value.data(), &capacity));
        // Every record of a file that opened lies within it.
        if (code != ODB_OK) fail("ODB_obj_get_attribute of a listed attribute", code);
        if (value[size] != 0xA5) fail("ODB_obj_get_attribute wrote past the value", 0);
        ++values;
      }
      checked("ODB_obj_close_ctx", ODB_obj_close_ctx(ctx));
    }
  }
  return values;
}

// Changes the database in ways the input chooses: removals, rewrites,
// resizes, deletions and new objects.
void mutate(odb_database* db, const uint8_t* data, size_t size) {
  const std::set<uint32_t> types = object_types(db);
  uint32_t step = 0;
  for (uint32_t type : types) {
    void* cursor = nullptr;
    uint32_t id = 0;
    while (ODB_obj_enum(db, &cursor, type, &id) == ODB_OK) {
      const uint8_t choice = size > 0 ? data[step % size] : 0;
      ++step;
      odb_object_ctx* ctx = nullptr;
      if (ODB_obj_create_ctx(db, type, id, 0, &ctx) != ODB_OK) continue;
      switch (choice % 5) {
        case 0:
          checked("ODB_obj_remove", ODB_obj_remove(ctx));
          break;
        case 1:
          checked("ODB_obj_set_attribute", ODB_obj_set_attribute(ctx, 7, 0, "abc", 3));
          break;
        case 2: {
          uint32_t attribute = 0, value_size = 0;
          if (ODB_obj_attribute_enum(ctx, &attribute, &value_size) == ODB_OK) {
            std::vector<uint8_t> value(value_size + (choice & 1), 0x5A);
            checked("ODB_obj_set_attribute",
                    ODB_obj_set_attribute(ctx, attribute, 0, value.data(),
                                          static_cast<uint32_t>(value.size())));
          }
          break;
        }
        case 3: {
          uint32_t attribute = 0, value_size = 0;
          if (ODB_obj_attribute_enum(ctx, &attribute, &value_size) == ODB_OK) {
            checked("ODB_obj_set_attribute", ODB_obj_set_attribute(ctx, attribute, 0, nullptr, 0));
          }
          break;
        }
        default:
          break;
      }
      checked("ODB_obj_close_ctx", ODB_obj_close_ctx(ctx));
      if (step > 64) break;
    }
  }
  uint32_t new_id = 0;
  odb_object_ctx* ctx = nullptr;
  if (checked("ODB_obj_new", ODB_obj_new(db, 1, &new_id, &ctx)) == ODB_OK) {
    checked("ODB_obj_set_attribute", ODB_obj_set_attribute(ctx, 1, 0, "new", 3));
    checked("ODB_obj_close_ctx", ODB_obj_close_ctx(ctx));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_image(data, size);
  const char* path = scratch_path().c_str();
  int32_t level = 0;
  odb_database* db = nullptr;
  if (checked("ODB_init", ODB_init(ODB_INIT_READ_ONLY, path, &level, &db, 0)) != ODB_OK) {
    return 0;
  }
  walk_and_read(db);
  checked("ODB_close", ODB_close(db));

  // A file that opened stays openable whatever the library writes into it.
  if (checked("ODB_init", ODB_init(0, path, &level, &db, 0)) != ODB_OK) fail("reopen for writing", 1);
  mutate(db, data, size);
  if (checked("ODB_close", ODB_close(db)) != ODB_OK) fail("ODB_close after changes", 1);
  const uint32_t reopened = checked("ODB_init", ODB_init(ODB_INIT_READ_ONLY, path, &level, &db, 0));
  if (reopened != ODB_OK) fail("open after changes", reopened);
  walk_and_read(db);
  checked("ODB_close", ODB_close(db));
  return 0;
}
