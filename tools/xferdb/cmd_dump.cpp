// SPDX-License-Identifier: MIT
// xferdb dump FILE [--type T] [--text]: the live objects and their attributes
// as a dump (dump_format.h) on stdout.
//
// Objects, attributes and values come from the library's walks and reads.
// Which types exist the interface cannot say, so they are taken from a walk
// over the record headers; types are dumped in ascending order.
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "dump_format.h"
#include "progress.h"
#include "raw_file.h"

namespace xferdb_tool {
namespace {

// The dump takes two passes: a walk over the raw record headers fills a survey, then the library's
// own walks and reads supply the ids and values that a dump_writer streams to stdout. The survey
// chooses the types, gives the progress bar its total and reveals attributes that the library's
// walks do not list. An item that has to be left out is named, turns the result into kExitProblems
// and lets the dump go on. A failing library call returns at once, so the output written up to
// then lacks its closing line.
const char kHelp[] =
    "usage: xferdb dump [--type T] [--text] [--quiet] FILE\n"
    "\n"
    "Writes every live object of FILE and its attributes to stdout as a dump\n"
    "(docs/dump-format.md): a first line 'xferdb-dump 1', then per object an\n"
    "'object TYPE ID' line followed by its 'attribute ID SIZE ...' lines, and\n"
    "a last line 'end OBJECTS ATTRIBUTES'. Types come in ascending order, the\n"
    "objects of a type and the attributes of an object in the library's walk\n"
    "order. xferdb load turns a dump back into a database.\n"
    "\n"
    "  --type T  only the objects of type T (a decimal number)\n"
    "  --text    values as quoted, escaped text instead of hex\n"
    "  --quiet   no progress bar\n"
    "\n"
    "With --text a value that is valid UTF-8 is written as its characters,\n"
    "control characters escaped; any other value with \\xHH for each byte\n"
    "outside printable ASCII (docs/dump-format.md).\n"
    "\n"
    "Exit codes: 0 done; 1 some items could not be read through the library\n"
    "and were left out, attributes without their object record among them\n"
    "(each is named on stderr); 2 FILE is missing, unreadable, not a database\n"
    "or damaged; 4 stdout cannot be written;\n"
    "64 wrong arguments.\n";

// Gathers from the live records what the library's interface does not tell. The ordered map is
// what makes the types come out ascending. Its counts include repeated records while the set does
// not: an object stored twice adds 2 to objects_of_type and one entry to objects.
struct survey : record_visitor {
  std::map<uint32_t, uint64_t> objects_of_type;
  std::set<uint32_t> zero_id_with_attributes;  // types whose object 0 has attributes
  std::set<std::pair<uint32_t, uint32_t>> objects;
  std::vector<raw_record> attributes;  // live attribute records, in file order
  void record(const raw_record& r) override {
    if (!r.live()) return;
    if (r.is_object()) {
      ++objects_of_type[r.header.object_type];
      objects.insert({r.header.object_type, r.header.object_id});
      return;
    }
    if (r.header.object_id == 0) zero_id_with_attributes.insert(r.header.object_type);
    attributes.push_back(r);
  }
};

}  // namespace

int run_dump(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.text = true, .type = true},
                                      kHelp, 1, "dump takes one FILE", args)) {
    return *done;
  }
  const std::string& path = args.positional[0];

  database db;
  if (const int rc = open_input(path, db); rc != kExitOk) return rc;

  survey s;
  if (const int rc = walk_accepted_file(path, s); rc != kExitOk) return rc;

  binary_stdout();
  uint64_t total = 0;
  std::vector<uint32_t> types;
  for (const auto& [type, n] : s.objects_of_type) {
    // A requested type without a live object record leaves the list empty, which yields a dump
    // with no objects and not an error.
    if (args.has_type && type != args.type) continue;
    types.push_back(type);
    total += n;
  }
  progress bar("dump", static_cast<int64_t>(total), args.quiet);
  dump_writer out(stdout, args.text);
  out.begin();
  int result = kExitOk;
  int64_t done = 0;
  std::vector<uint32_t> ids;
  std::vector<attribute_entry> attributes;
  std::vector<uint8_t> value;
  for (const uint32_t type : types) {
    if (const uint32_t rc = object_walk(db.get(), type, ids); rc != ODB_OK) {
      error_message(path + ": the walk of type " + std::to_string(type) + " fails: " +
                    result_name(rc));
      return kExitNotDatabase;
    }
    // Ids are unique only within a type, so the set starts afresh for each one: (1, 5) and (2, 5)
    // are different objects.
    std::set<uint32_t> seen;
    for (const uint32_t id : ids) {
      // Counted before the duplicate test, because the total counts repeated records too.
      bar.update(done++);
      if (!seen.insert(id).second) {
        warning_message(object_name(type, id) +
                        " has a second object record; it is dumped once");
        result = kExitProblems;
        continue;
      }
      // Written before the test for id 0, so that object 0 itself is kept even when its attributes
      // have to be left out.
      out.object(type, id);
      if (id == 0) {
        // A context of id 0 stands for every object of the type, so the
        // interface cannot tell this object's attributes from the others'.
        if (s.zero_id_with_attributes.count(type) != 0) {
          warning_message(object_name(type, 0) +
                          " has attributes, which the library cannot read apart from the "
                          "other objects' of its type; they are left out");
          result = kExitProblems;
        }
        continue;
      }
      context ctx;
      uint32_t rc = ODB_obj_create_ctx(db.get(), type, id, 0, ctx.out());
      if (rc == ODB_OK) rc = attribute_walk(ctx.get(), attributes);
      if (rc != ODB_OK) {
        error_message(path + ": cannot walk the attributes of " + object_name(type, id) + ": " +
                      result_name(rc));
        return kExitNotDatabase;
      }
      // Attribute ids are unique only within their object, hence a new set for each object.
      std::set<uint32_t> seen_attributes;
      for (const attribute_entry& a : attributes) {
        if (a.id == 0) {
          warning_message(object_name(type, id) +
                          " has an attribute record of id 0, which the library cannot read; "
                          "left out");
          result = kExitProblems;
          continue;
        }
        // The value is fetched by id, so a repeated entry could not deliver the other record's
        // value; writing it would only put the same attribute into the dump twice.
        if (!seen_attributes.insert(a.id).second) {
          warning_message("attribute " + std::to_string(a.id) + " of " + object_name(type, id) +
                          " has a second record; the value the library reads is dumped once");
          result = kExitProblems;
          continue;
        }
        rc = read_value(ctx.get(), a.id, a.size, value);
        if (rc != ODB_OK) {
          error_message(path + ": cannot read attribute " + std::to_string(a.id) + " of " +
                        object_name(type, id) + ": " + result_name(rc));
          // Unlike the skipped cases above, a failed read ends the command here, without the
          // closing line and without the report on attributes that have no object.
          return kExitNotDatabase;
        }
        out.attribute(a.id, value.data(), value.size());
      }
    }
  }
  // The closing line is written even when items were left out: the dump is then complete in form,
  // and only the exit code and the warnings tell of the gaps.
  out.end();
  bar.finish();
  // No walk lists an attribute whose object has no object record: named
  // here, so that a dump never leaves data out without a word.
  for (const raw_record& r : s.attributes) {
    const auto& h = r.header;
    // With --type, attributes of other types are outside the request, so they cause neither a
    // warning nor exit code 1.
    if (args.has_type && h.object_type != args.type) continue;
    // Attributes whose object has a record were dealt with in the main loop. What remains is, for
    // example, attribute 3 of (2, 9) in a file with no live object record for (2, 9).
    if (s.objects.count({h.object_type, h.object_id}) != 0) continue;
    warning_message("attribute " + std::to_string(h.attribute_id) + " of " +
                    object_name(h.object_type, h.object_id) + " at offset " +
                    std::to_string(r.offset) +
                    " left out: its object has no object record, so no walk lists it");
    result = kExitProblems;
  }
  // Write errors are looked at once, after all output, and take precedence over kExitProblems: a
  // dump that did not get out matters more than items left out of it.
  if (!out.ok()) {
    error_message("cannot write the dump to stdout (" + last_system_error() + ")");
    return kExitOutput;
  }
  return result;
}

}  // namespace xferdb_tool
