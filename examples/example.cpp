// SPDX-License-Identifier: MIT
// A tour of the C++ interface (xferdb/xferdb.hpp): create a database, make
// objects of two types, write, read, resize and delete attributes, walk both
// enumerations, then close the file, open it again for reading only and show
// what it holds, and what a refused write throws.
//
// Usage: xferdb_example_cpp [PATH]   (default: example-cpp.xdb in the current folder)
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "xferdb/xferdb.hpp"

namespace {

enum : std::uint32_t { kTypePerson = 2, kTypeNote = 3, kAttrName = 10, kAttrAge = 11, kAttrText = 20 };

void show_type(const xferdb::database& db, std::uint32_t type) {
  for (std::uint32_t id : db.objects(type)) {
    std::printf("  object (%u, %u)\n", unsigned{type}, unsigned{id});
    std::optional<xferdb::object> obj = db.find(type, id);
    if (!obj) continue;
    for (auto [attribute, size] : obj->attributes()) {
      std::printf("    attribute %u (%u bytes): \"%s\"\n", unsigned{attribute}, unsigned{size},
                  obj->get_string(attribute).value_or("").c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "example-cpp.xdb";
  try {
    {
      xferdb::database db = xferdb::database::create(path);
      std::printf("created %s (interface level %d)\n", path.c_str(), int{xferdb::api_level()});

      xferdb::object alice = db.new_object(kTypePerson);
      xferdb::object bob = db.new_object(kTypePerson);
      xferdb::object note = db.new_object(kTypeNote);
      std::printf("made persons %u and %u, note %u\n", unsigned{alice.id()}, unsigned{bob.id()},
                  unsigned{note.id()});

      alice.set(kAttrName, "Alice");
      alice.set(kAttrAge, "41");
      bob.set(kAttrName, "Bob");
      note.set(kAttrText, "first draft");

      // The size alone, then the value, into a buffer of the caller's.
      char buffer[32] = {};
      const std::uint32_t size = alice.size(kAttrName).value_or(0);
      alice.read(kAttrName, buffer, sizeof buffer - 1);
      std::printf("person %u is named \"%s\" (%u bytes)\n", unsigned{alice.id()}, buffer,
                  unsigned{size});

      // Same size: rewritten in place. Another size: a new record. Erase deletes.
      alice.set(kAttrAge, "42");
      note.set(kAttrText, "final text, longer");
      bob.erase(kAttrName);
      if (!bob.get_string(kAttrName)) {
        std::printf("person %u has no name any more\n", unsigned{bob.id()});
      }

      std::printf("walk before closing:\n");
      show_type(db, kTypePerson);
      show_type(db, kTypeNote);
      db.close();  // closes alice, bob and note first; throws if the file cannot be written
      std::printf("closed\n");
    }

    xferdb::database db = xferdb::database::open_read_only(path);
    std::printf("opened %s again, read-only; walk after opening:\n", path.c_str());
    show_type(db, kTypePerson);
    show_type(db, kTypeNote);
    try {
      db.find(kTypePerson, 1)->set(kAttrName, "Carol");
    } catch (const xferdb::error& refused) {
      std::printf("a write is refused: %s\n", refused.what());
    }
    db.close();
  } catch (const xferdb::error& failure) {
    std::fprintf(stderr, "xferdb_example_cpp: %s\n", failure.what());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
