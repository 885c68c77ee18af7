// SPDX-License-Identifier: MIT
// xferdb load DUMP FILE: a new database from a dump, every id kept.
//
// The walks list the records nearest the end of the file first, so each
// type's objects are written in the reverse of their dump order, each object
// followed by its attributes in the reverse of theirs: both walks of the new
// file then come out as in the dump.
#include <cerrno>
#include <cstdio>
#include <map>

#include "cli.h"
#include "commands.h"
#include "dump_format.h"
#include "progress.h"
#include "rebuild.h"

namespace xferdb_tool {
namespace {

// Loading goes through memory: the whole dump is parsed and checked, turned into a plan in the
// order the records are to be written, and handed to write_database together with a dump_values
// that supplies the attribute values. The plan carries only indices into the parsed dump, so the
// dump has to stay alive and unchanged until write_database returns. The output path is checked
// before any input is read, so an unusable FILE is refused without waiting for a long dump or for
// stdin.
const char kHelp[] =
    "usage: xferdb load [--force] [--quiet] DUMP FILE\n"
    "\n"
    "Builds the new database FILE from DUMP (as xferdb dump writes it; '-'\n"
    "reads stdin), with the same objects, ids, attributes and values, and the\n"
    "same walk orders. The whole dump is read and checked before FILE is made;\n"
    "a malformed dump is reported with its line number and nothing is written.\n"
    "\n"
    "  --force   replace FILE if it exists\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Exit codes: 0 done; 3 the dump is malformed or cannot be loaded (or\n"
    "cannot be read); 4 FILE exists (without --force) or cannot be written;\n"
    "64 wrong arguments.\n";

// Finds an attribute's value from item.source, which holds the object's index in the upper 32 bits
// and the attribute's index in the lower: 0x0000000300000002 is attribute 2 of object 3, both
// counted from 0. run_load sets source on attribute items only, so value() has no meaning for
// object items. The dump is held by reference and must outlive this object.
class dump_values : public value_source {
 public:
  explicit dump_values(const parsed_dump& dump) : dump_(dump) {}
  uint32_t value(const plan_item& item, std::vector<uint8_t>& out) override {
    const size_t object = static_cast<size_t>(item.source >> 32);
    const size_t attribute = static_cast<size_t>(item.source & 0xFFFFFFFFu);
    out = dump_.objects[object].attributes[attribute].value;
    return ODB_OK;
  }

 private:
  const parsed_dump& dump_;
};

}  // namespace

int run_load(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.force = true}, kHelp, 2,
                                      "load takes a DUMP and a FILE", args)) {
    return *done;
  }
  const std::string& dump_path = args.positional[0];
  const std::string& path = args.positional[1];
  const bool from_stdin = dump_path == "-";
  const std::string dump_name = from_stdin ? std::string("<stdin>") : dump_path;

  if (const int rc = check_output(dump_path, path, args.force); rc != kExitOk) return rc;

  std::FILE* in = stdin;
  if (from_stdin) {
    binary_stdin();
  } else {
    // Cleared so that the message below cannot report the reason of some earlier call.
    errno = 0;
    in = std::fopen(library_path(dump_path).c_str(), "rb");
    if (in == nullptr) {
      error_message(dump_name + ": " + last_system_error());
      return kExitBadDump;
    }
  }
  parsed_dump dump;
  size_t line = 0;
  std::string why;
  bool parsed = false;
  try {
    parsed = parse_dump(in, dump, line, why);
  } catch (const std::bad_alloc&) {
    why = "the dump does not fit in memory";
    line = 0;
  }
  if (!from_stdin) std::fclose(in);
  if (!parsed) {
    error_message(line > 0 ? dump_name + ":" + std::to_string(line) + ": " + why
                           : dump_name + ": " + why);
    return kExitBadDump;
  }
  // The whole dump is refused before write_database is called, where compact leaves such
  // attributes out and goes on. Object 0 without attributes is accepted.
  for (const dumped_object& o : dump.objects) {
    if (o.id == 0 && !o.attributes.empty()) {
      error_message(dump_name + ":" + std::to_string(o.attributes.front().line) +
                    ": object " + std::to_string(o.type) +
                    " 0 has attributes, and the library writes no attribute of an object "
                    "of id 0");
      return kExitBadDump;
    }
  }

  // Types in order of first appearance; within each, the reverse of the dump.
  std::vector<uint32_t> type_order;
  std::map<uint32_t, std::vector<size_t>> objects_of_type;
  for (size_t i = 0; i < dump.objects.size(); ++i) {
    auto& list = objects_of_type[dump.objects[i].type];
    // A list that is still empty means that the type has not been seen before; the map alone would
    // give the types in numeric order.
    if (list.empty()) type_order.push_back(dump.objects[i].type);
    list.push_back(i);
  }
  std::vector<plan_item> plan;
  for (const uint32_t type : type_order) {
    const auto& list = objects_of_type[type];
    // For objects (1, 5), (2, 8), (1, 6) in the dump, the plan becomes (1, 6), (1, 5), (2, 8).
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const dumped_object& o = dump.objects[*it];
      plan_item object;
      object.is_object = true;
      object.type = o.type;
      object.id = o.id;
      plan.push_back(object);
      // The test comes before the decrement, so a runs from size - 1 down to 0 without wrapping
      // below zero, and an object without attributes adds nothing.
      for (size_t a = o.attributes.size(); a-- > 0;) {
        plan_item attribute;
        attribute.type = o.type;
        attribute.id = o.id;
        attribute.attribute = o.attributes[a].id;
        attribute.size = static_cast<uint32_t>(o.attributes[a].value.size());
        // *it is the index into dump.objects, not the position in this type's list. The layout has
        // to match the unpacking in dump_values::value.
        attribute.source = (static_cast<uint64_t>(*it) << 32) | a;
        plan.push_back(attribute);
      }
    }
  }

  dump_values values(dump);
  return write_database(path, plan, values, "load", args.quiet);
}

}  // namespace xferdb_tool
