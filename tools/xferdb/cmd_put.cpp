// SPDX-License-Identifier: MIT
// xferdb put FILE TYPE ID ATTR VALUE: sets one attribute through the
// library, the value from the argument, a file or stdin.
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <new>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "dump_format.h"

namespace xferdb_tool {
namespace {

// Stores one attribute value in an object, making the object first if asked. The work runs in two
// halves: run_put checks the arguments and has value_of fetch the complete value, and only then
// opens the database, finds or creates the object, sets the attribute and closes. A bad argument,
// an unreadable source or wrong hex digits therefore end the run before FILE is opened. From the
// open on, a single rc carries the first library error through both closes to one message and exit
// code.
const char kHelp[] =
    "usage: xferdb put [--create] [--hex] FILE TYPE ID ATTR VALUE\n"
    "       xferdb put [--create] [--hex] FILE TYPE ID ATTR --from PATH\n"
    "       xferdb put [--create] [--hex] FILE TYPE ID ATTR -\n"
    "\n"
    "Sets attribute ATTR of object (TYPE, ID) of FILE to VALUE (the\n"
    "argument's bytes), to the bytes of the file PATH, or with - (or\n"
    "--from -) to the bytes read from stdin, exactly, nothing taken away. A\n"
    "value of 0 bytes is a value, not a deletion (xferdb rm deletes). TYPE, ID\n"
    "and ATTR are decimal numbers; ID 0, ATTR 0 and ATTR 4294967295 cannot be\n"
    "written. The file is closed through the library before put ends.\n"
    "\n"
    "  --create     make the object first when it does not exist\n"
    "  --from PATH  the value from the file PATH; - is stdin\n"
    "  --hex        the value is given in hex digits (spaces and line ends\n"
    "               between them are skipped)\n"
    "\n"
    "Exit codes: 0 done; 1 the object does not exist (without --create);\n"
    "2 FILE is missing, unreadable, not a database or damaged, or the value's\n"
    "file cannot be read; 4 FILE cannot be written; 64 wrong arguments.\n";

// Every byte of the stream; false when a read fails or the value would pass
// 4294967295 bytes.
bool read_all(std::FILE* in, std::vector<uint8_t>& out, std::string& why) {
  uint8_t block[64 * 1024];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
    // Tested before the insert, so out stays within the 32-bit size that run_put later hands to
    // the library. With 4294967290 bytes held, 5 more are accepted and 6 more refused. The 64-bit
    // cast keeps the sum from wrapping where size_t has 32 bits.
    if (static_cast<uint64_t>(out.size()) + got > 0xFFFFFFFFull) {
      why = "a value holds at most 4294967295 bytes";
      return false;
    }
    // A value too large for memory becomes an ordinary read failure with a reason, where the
    // exception would otherwise leave the command.
    try {
      out.insert(out.end(), block, block + got);
    } catch (const std::bad_alloc&) {
      why = "the value does not fit in memory";
      return false;
    }
  }
  // fread returns 0 both at the end of the stream and on an error. Without this test a value cut
  // short by a read error would be stored as if it were whole.
  if (std::ferror(in)) {
    why = last_system_error();
    return false;
  }
  return true;
}

// The value as the arguments give it; the exit code when it cannot be had.
std::optional<int> value_of(const arguments& args, std::vector<uint8_t>& value) {
  // A lone - selects stdin, so the one-byte value - cannot be given directly; it can come from a
  // file or stdin, or as 2d with --hex.
  const bool from_argument = args.positional.size() == 5 && args.positional[4] != "-";
  if (from_argument) {
    const std::string& v = args.positional[4];
    value.assign(v.begin(), v.end());
  } else {
    // run_put has already refused a VALUE together with --from, so without --from the only way to
    // get here is the - argument.
    const bool from_stdin = !args.has_from || args.from == "-";
    const std::string name = from_stdin ? std::string("<stdin>") : args.from;
    std::FILE* in = stdin;
    if (from_stdin) {
      binary_stdin();
    } else {
      // Cleared so that the message cannot pick up an error number left by an earlier call.
      errno = 0;
      in = std::fopen(library_path(args.from).c_str(), "rb");
      if (in == nullptr) {
        error_message(name + ": " + last_system_error());
        return kExitNotDatabase;
      }
    }
    std::string why;
    const bool read = read_all(in, value, why);
    // Closed before the result is looked at, so success and failure both release the file. The
    // reason is already in why, out of reach of what fclose does to errno. stdin was not opened
    // here and stays open.
    if (!from_stdin) std::fclose(in);
    if (!read) {
      error_message(name + ": cannot be read (" + why + ")");
      return kExitNotDatabase;
    }
  }
  // Applies to every source, the argument included. For example, the input 48 65 with a line end
  // becomes the digits 4865 and then two bytes. The digits go into a string of their own because
  // decode_hex writes its result over value, which is their source.
  if (args.hex) {
    std::string digits;
    for (const uint8_t c : value) {
      if (!std::isspace(c)) digits.push_back(static_cast<char>(c));
    }
    std::string why;
    // Bad digits count as wrong usage even when they were read from a file or stdin.
    if (!decode_hex(digits, value, why)) return usage_error("--hex: " + why);
  }
  return std::nullopt;
}

}  // namespace

int run_put(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(
          argc, argv, first, option_set{.hex = true, .create = true, .from = true}, kHelp, 4, 5,
          "put takes a FILE, a TYPE, an ID, an ATTR and a VALUE (or --from PATH, or -)", args)) {
    return *done;
  }
  const std::vector<std::string>& p = args.positional;
  if (p.size() == 5 && args.has_from) return usage_error("put takes a VALUE or --from, not both");
  if (p.size() == 4 && !args.has_from) {
    return usage_error("put needs a VALUE, --from PATH, or - for stdin");
  }
  uint32_t type = 0, id = 0, attribute = 0;
  if (const auto rc = object_arguments(p[1], p[2], type, id)) return *rc;
  if (const auto rc = attribute_argument(p[3], attribute)) return *rc;
  std::vector<uint8_t> value;
  // Reading the value may wait on stdin for a long time; done here, it does not keep the database
  // open meanwhile.
  if (const auto rc = value_of(args, value)) return *rc;

  database db;
  if (const int rc = open_input(p[0], db, true); rc != kExitOk) return rc;
  context ctx;
  uint32_t rc = ODB_obj_create_ctx(db.get(), type, id, 0, ctx.out());
  // --create matters only in this branch: an object that exists is used as it is. The result of
  // the import replaces the not-found code, so on success the attribute is set in the new object's
  // context.
  if (rc == ODB_E_OBJECT_NOT_FOUND) {
    if (!args.create) {
      error_message(p[0] + ": " + object_name(type, id) +
                    " does not exist (give --create to make it)");
      return kExitProblems;
    }
    rc = ODB_obj_import(db.get(), type, id, ctx.out());
  }
  // A non-null pointer even for an empty value: null would delete it.
  static const uint8_t empty = 0;
  if (rc == ODB_OK) {
    rc = ODB_obj_set_attribute(ctx.get(), attribute, 0, value.empty() ? &empty : value.data(),
                               static_cast<uint32_t>(value.size()));
  }
  // The context was made on the database, so it goes first. The result of db.close() is kept
  // because a write may fail as late as that, but it counts only if no earlier step failed.
  ctx.close();
  const uint32_t closed = db.close();
  if (rc == ODB_OK) rc = closed;
  if (rc != ODB_OK) {
    error_message(p[0] + ": cannot write attribute " + std::to_string(attribute) + " of " +
                  object_name(type, id) + ": " + result_name(rc));
    // Only a failed write gives exit code 4; other library errors are put down to the file and
    // give 2.
    return rc == ODB_E_WRITE ? kExitOutput : kExitNotDatabase;
  }
  return kExitOk;
}

}  // namespace xferdb_tool
