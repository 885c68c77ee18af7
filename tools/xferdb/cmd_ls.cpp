// SPDX-License-Identifier: MIT
// xferdb ls FILE [TYPE [ID]]: the types in use with their object counts, the
// ids of one type in walk order, or one object's attributes in walk order.
//
// Ids, counts and attributes come from the library's walks, as any caller
// sees them. Which types are in use the interface cannot say: they are taken
// from a walk over the record headers.
#include <cstdio>
#include <map>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "json_writer.h"
#include "raw_file.h"

namespace xferdb_tool {
namespace {

// Answers one of three questions about a database, chosen by how many positional arguments run_ls
// gets. The numbers are parsed and the database opened before one of the list functions runs, and
// that function walks and prints. list_objects and list_attributes fill a vector completely before
// they print, so a failed walk leaves stdout empty. list_types takes its candidates from a raw
// pass over the file and lets the library count each one. JSON is built in memory and written in
// one piece at the end.
const char kHelp[] =
    "usage: xferdb ls [--json] [--quiet] FILE [TYPE [ID]]\n"
    "\n"
    "Lists what FILE holds, through the library's walks:\n"
    "  ls FILE            the types in use, one line 'type T: N objects' each,\n"
    "                     in ascending order\n"
    "  ls FILE TYPE       the ids of the type's objects, one per line, in walk\n"
    "                     order (the record nearest the end of the file first)\n"
    "  ls FILE TYPE ID    the object's attributes, one line\n"
    "                     'attribute A: N bytes' each, in walk order\n"
    "TYPE, ID and ATTR are decimal numbers from 0 to 4294967295; an object of\n"
    "id 0 cannot be listed apart from the other objects of its type.\n"
    "\n"
    "  --json    the same as one JSON document (docs/tool-json.md)\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Exit codes: 0 done; 1 the type has no object, or the object does not\n"
    "exist; 2 FILE is missing, unreadable, not a database or damaged; 4 stdout\n"
    "cannot be written; 64 wrong arguments.\n";

// Visitor for the raw walk that collects the types of live object records. The map serves as an
// ordered set: a type met a thousand times is one entry, and iteration gives the ascending order
// the help promises. Deleted records and attribute records are passed over, so a type that has
// only those is not collected.
struct types_in_use : record_visitor {
  std::map<uint32_t, bool> types;
  void record(const raw_record& r) override {
    if (r.live() && r.is_object()) types[r.header.object_type] = true;
  }
};

int list_types(const std::string& path, const database& db, bool json) {
  types_in_use found;
  if (const int rc = walk_accepted_file(path, found); rc != kExitOk) return rc;
  json_writer j;
  j.begin_object().key("file").string(path).key("types").begin_array();
  std::vector<uint32_t> ids;
  for (const auto& [type, used] : found.types) {
    // ids is shared by all turns of the loop, so each count relies on object_walk starting the
    // vector afresh.
    if (const uint32_t rc = object_walk(db.get(), type, ids); rc != ODB_OK) {
      error_message(path + ": the walk of type " + std::to_string(type) + " fails: " +
                    result_name(rc));
      // In text mode the lines of the types already counted have been printed by now; in JSON mode
      // nothing has.
      return kExitNotDatabase;
    }
    // A type seen in the headers for which the library lists no object is left out, not shown with
    // a count of 0.
    if (ids.empty()) continue;
    if (json) {
      j.begin_object().key("type").number(type).key("objects").number(ids.size()).end_object();
    } else {
      std::printf("type %u: %s\n", static_cast<unsigned>(type),
                  count_of(ids.size(), "object", "objects").c_str());
    }
  }
  // The writer is closed in both modes, but in text mode it holds an empty array and is dropped
  // unprinted.
  j.end_array().end_object();
  if (json) std::fputs(j.text().c_str(), stdout);
  return kExitOk;
}

int list_objects(const std::string& path, const database& db, uint32_t type, bool json) {
  std::vector<uint32_t> ids;
  if (const uint32_t rc = object_walk(db.get(), type, ids); rc != ODB_OK) {
    error_message(path + ": the walk of type " + std::to_string(type) + " fails: " +
                  result_name(rc));
    return kExitNotDatabase;
  }
  // The walk succeeds with an empty result when nothing matches, so absence is told from failure
  // here: exit code 1, not 2. list_types differs: a database without objects prints no lines and
  // ends with 0.
  if (ids.empty()) {
    error_message(path + ": type " + std::to_string(type) + " has no object");
    return kExitProblems;
  }
  if (json) {
    json_writer j;
    j.begin_object().key("file").string(path).key("type").number(type);
    j.key("objects").begin_array();
    for (const uint32_t id : ids) j.number(id);
    j.end_array().end_object();
    std::fputs(j.text().c_str(), stdout);
  } else {
    for (const uint32_t id : ids) std::printf("%u\n", static_cast<unsigned>(id));
  }
  return kExitOk;
}

int list_attributes(const std::string& path, const database& db, uint32_t type, uint32_t id,
                    bool json) {
  context ctx;
  uint32_t rc = ODB_obj_create_ctx(db.get(), type, id, 0, ctx.out());
  // Tested apart from the other errors because a missing object is an answer about the data (exit
  // code 1), while other failures count as an unusable file (2).
  if (rc == ODB_E_OBJECT_NOT_FOUND) {
    error_message(path + ": " + object_name(type, id) + " does not exist");
    return kExitProblems;
  }
  std::vector<attribute_entry> attributes;
  // The walk runs only if the context was made; rc then holds the first failure of the two steps,
  // and the one message below serves both.
  if (rc == ODB_OK) rc = attribute_walk(ctx.get(), attributes);
  if (rc != ODB_OK) {
    error_message(path + ": cannot walk the attributes of " + object_name(type, id) + ": " +
                  result_name(rc));
    return kExitNotDatabase;
  }
  if (json) {
    json_writer j;
    j.begin_object().key("file").string(path).key("type").number(type).key("id").number(id);
    j.key("attributes").begin_array();
    for (const attribute_entry& a : attributes) {
      j.begin_object().key("id").number(a.id).key("size").number(a.size).end_object();
    }
    j.end_array().end_object();
    std::fputs(j.text().c_str(), stdout);
  } else {
    for (const attribute_entry& a : attributes) {
      std::printf("attribute %u: %s\n", static_cast<unsigned>(a.id),
                  count_of(a.size, "byte", "bytes").c_str());
    }
  }
  return kExitOk;
}

}  // namespace

// Numbers are parsed before the file is opened, so a malformed TYPE is reported even when FILE is
// missing as well. A value in done, or in the rc of an argument parser, is the exit code to end
// with.
int run_ls(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.json = true}, kHelp, 1, 3,
                                      "ls takes a FILE, then a TYPE and an ID if wanted", args)) {
    return *done;
  }
  const std::vector<std::string>& p = args.positional;
  uint32_t type = 0, id = 0;
  if (p.size() == 2) {
    if (const auto rc = number_argument(p[1], "TYPE", type)) return *rc;
  } else if (p.size() == 3) {
    if (const auto rc = object_arguments(p[1], p[2], type, id)) return *rc;
  }
  database db;
  if (const int rc = open_input(p[0], db); rc != kExitOk) return rc;
  if (p.size() == 1) return list_types(p[0], db, args.json);
  if (p.size() == 2) return list_objects(p[0], db, type, args.json);
  // parse_command was given the limits 1 and 3, so after the two tests above exactly three
  // arguments remain, and type and id have both been set.
  return list_attributes(p[0], db, type, id, args.json);
}

}  // namespace xferdb_tool
