// SPDX-License-Identifier: MIT
// xferdb rm FILE TYPE ID [ATTR]: deletes one attribute, or removes the
// object with all its attributes, through the library.
#include <cstdio>
#include <vector>

#include "cli.h"
#include "commands.h"

namespace xferdb_tool {
namespace {

// Deletes either a single attribute or a whole object, depending on whether a fourth argument is
// given. run_rm first makes sure that the target exists, so that a miss gets its own message and
// exit code 1 without a change being asked for. After the deletion, context and database are
// closed in that order, and the first error met decides the outcome.
const char kHelp[] =
    "usage: xferdb rm FILE TYPE ID [ATTR]\n"
    "\n"
    "Deletes attribute ATTR of object (TYPE, ID) of FILE, or without ATTR\n"
    "removes the object with all its attributes. TYPE, ID and ATTR are\n"
    "decimal numbers; ID 0 (which would stand for every object of the type),\n"
    "ATTR 0 and ATTR 4294967295 are refused. The file is closed through the\n"
    "library before rm ends.\n"
    "\n"
    "Exit codes: 0 done; 1 nothing matched (no such object or attribute);\n"
    "2 FILE is missing, unreadable, not a database or damaged; 4 FILE cannot\n"
    "be written; 64 wrong arguments.\n";

}  // namespace

int run_rm(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{}, kHelp, 3, 4,
                                      "rm takes a FILE, a TYPE, an ID and an ATTR if wanted",
                                      args)) {
    return *done;
  }
  const std::vector<std::string>& p = args.positional;
  uint32_t type = 0, id = 0, attribute = 0;
  // A context of id 0 stands for all objects of its type, so the removal below depends on 0 having
  // been refused here.
  if (const auto rc = object_arguments(p[1], p[2], type, id)) return *rc;
  const bool whole_object = p.size() == 3;
  if (!whole_object) {
    if (const auto rc = attribute_argument(p[3], attribute)) return *rc;
  }

  database db;
  if (const int rc = open_input(p[0], db, true); rc != kExitOk) return rc;
  context ctx;
  uint32_t rc = ODB_obj_create_ctx(db.get(), type, id, 0, ctx.out());
  if (rc == ODB_E_OBJECT_NOT_FOUND) {
    error_message(p[0] + ": " + object_name(type, id) + " does not exist");
    return kExitProblems;
  }
  if (rc == ODB_OK && !whole_object) {
    uint32_t size = 0;
    // A probe for existence: the null buffer means that no value is fetched, and size is not used
    // afterwards.
    rc = ODB_obj_get_attribute(ctx.get(), attribute, 0, nullptr, &size);
    if (rc == ODB_E_ATTRIBUTE_NOT_FOUND) {
      error_message(p[0] + ": " + object_name(type, id) + " has no attribute " +
                    std::to_string(attribute));
      return kExitProblems;
    }
    // A null pointer is what makes this call a deletion; put passes a non-null one even for an
    // empty value for that reason.
    if (rc == ODB_OK) rc = ODB_obj_set_attribute(ctx.get(), attribute, 0, nullptr, 0);
  } else if (rc == ODB_OK) {
    rc = ODB_obj_remove(ctx.get());
  }
  ctx.close();
  const uint32_t closed = db.close();
  // An error from closing counts only when the deletion itself succeeded, so the message names the
  // first cause.
  if (rc == ODB_OK) rc = closed;
  if (rc != ODB_OK) {
    error_message(p[0] + ": cannot " +
                  (whole_object ? "remove " + object_name(type, id)
                                : "delete attribute " + std::to_string(attribute) + " of " +
                                      object_name(type, id)) +
                  ": " + result_name(rc));
    // As in put, a failed write is told apart from a file that cannot be used.
    return rc == ODB_E_WRITE ? kExitOutput : kExitNotDatabase;
  }
  return kExitOk;
}

}  // namespace xferdb_tool
