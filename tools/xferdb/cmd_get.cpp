// SPDX-License-Identifier: MIT
// xferdb get FILE TYPE ID ATTR: one attribute's value on stdout, the bytes
// exactly as stored, or in the dump's hex or text notation.
#include <cstdio>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "dump_format.h"

namespace xferdb_tool {
namespace {

// Fetches one attribute value and writes it to stdout, raw or encoded. The arguments are checked
// before the file is opened; then a context is made for the object, the value's size is asked for,
// and the bytes are read. One rc runs through these steps, each of which is tried only while it is
// ODB_OK. The two not-found codes are picked out on the way and exit with 1, while other failures
// reach the common report and exit with 2. Output starts only once the whole value is in memory,
// so a failed read puts nothing on stdout.
const char kHelp[] =
    "usage: xferdb get [--hex | --text] FILE TYPE ID ATTR\n"
    "\n"
    "Writes the value of attribute ATTR of object (TYPE, ID) to stdout: its\n"
    "bytes exactly as stored, nothing added (a value of 0 bytes writes\n"
    "nothing). TYPE, ID and ATTR are decimal numbers; ID 0, ATTR 0 and ATTR\n"
    "4294967295 name nothing that can be read apart.\n"
    "\n"
    "  --hex     the value as lower-case hex digits and a newline\n"
    "  --text    the value as quoted, escaped text and a newline, as\n"
    "            xferdb dump --text writes it (docs/dump-format.md)\n"
    "\n"
    "Exit codes: 0 done; 1 the object or the attribute does not exist;\n"
    "2 FILE is missing, unreadable, not a database or damaged; 4 stdout\n"
    "cannot be written; 64 wrong arguments.\n";

}  // namespace

int run_get(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.text = true, .hex = true},
                                      kHelp, 4, "get takes a FILE, a TYPE, an ID and an ATTR",
                                      args)) {
    return *done;
  }
  // parse_arguments accepts each option by itself, so the conflict between the two has to be
  // caught here.
  if (args.hex && args.text) return usage_error("--hex and --text cannot go together");
  const std::vector<std::string>& p = args.positional;
  uint32_t type = 0, id = 0, attribute = 0;
  // p[1] to p[3] can be used without a size check because parse_command was told to expect 4
  // positional arguments.
  if (const auto rc = object_arguments(p[1], p[2], type, id)) return *rc;
  if (const auto rc = attribute_argument(p[3], attribute)) return *rc;

  database db;
  if (const int rc = open_input(p[0], db); rc != kExitOk) return rc;
  context ctx;
  uint32_t rc = ODB_obj_create_ctx(db.get(), type, id, 0, ctx.out());
  if (rc == ODB_E_OBJECT_NOT_FOUND) {
    error_message(p[0] + ": " + object_name(type, id) + " does not exist");
    return kExitProblems;
  }
  uint32_t size = 0;
  // Without a buffer the call serves to learn the size, which read_value needs. If the context
  // failed for another reason, rc keeps that code and this step is skipped.
  if (rc == ODB_OK) rc = ODB_obj_get_attribute(ctx.get(), attribute, 0, nullptr, &size);
  if (rc == ODB_E_ATTRIBUTE_NOT_FOUND) {
    error_message(p[0] + ": " + object_name(type, id) + " has no attribute " +
                  std::to_string(attribute));
    return kExitProblems;
  }
  std::vector<uint8_t> value;
  if (rc == ODB_OK) rc = read_value(ctx.get(), attribute, size, value);
  if (rc != ODB_OK) {
    error_message(p[0] + ": cannot read attribute " + std::to_string(attribute) + " of " +
                  object_name(type, id) + ": " + result_name(rc));
    return kExitNotDatabase;
  }
  // With either option, shown ends up holding at least the newline, so only a raw value can have a
  // count of 0.
  std::string shown;
  if (args.hex) shown = encode_hex(value.data(), value.size()) + "\n";
  if (args.text) shown = encode_text(value.data(), value.size()) + "\n";
  binary_stdout();
  // bytes points into shown or value without copying, so both have to stay unchanged until the
  // write is done.
  const uint8_t* bytes = args.hex || args.text ? reinterpret_cast<const uint8_t*>(shown.data())
                                               : value.data();
  const size_t count = args.hex || args.text ? shown.size() : value.size();
  // An empty vector may give a null data pointer, so a count of 0 skips the write and still ends
  // in success.
  if (count > 0 && std::fwrite(bytes, 1, count, stdout) != count) {
    error_message("cannot write the value to stdout (" + last_system_error() + ")");
    return kExitOutput;
  }
  return kExitOk;
}

}  // namespace xferdb_tool
