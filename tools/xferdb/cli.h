// SPDX-License-Identifier: MIT
// Shared pieces of the xferdb command-line tool: exit codes, messages, the
// names of the library's result codes, and the parsing of one subcommand's
// arguments.
#ifndef XFERDB_TOOLS_CLI_H_
#define XFERDB_TOOLS_CLI_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace xferdb_tool {

// Exit codes, the same for every subcommand.
enum exit_code : int {
  kExitOk = 0,           // done; check: the file is clean
  kExitProblems = 1,     // check: problems found; salvage: something was dropped;
                         // dump, compact: some items could not be carried over
  kExitNotDatabase = 2,  // the input is missing, unreadable, not a database, or
                         // refused by the library's open
  kExitBadDump = 3,      // load: the dump is malformed or cannot be loaded
  kExitOutput = 4,       // the output cannot be written (it exists, is the input,
                         // or a write failed)
  kExitUsage = 64,       // wrong arguments
};

// "ODB_E_BAD_RECORD (0xDB000017)", or the hex value alone for an unknown code.
std::string result_name(uint32_t code);

// Messages on stderr, prefixed with "xferdb <command>: ".
void set_command_name(const std::string& name);
void error_message(const std::string& text);
void warning_message(const std::string& text);

// The reason of the last failed C library call (errno), as text.
std::string last_system_error();

// The parsed arguments of one subcommand.
struct arguments {
  bool help = false;
  bool quiet = false;
  bool force = false;
  bool text = false;
  bool hex = false;
  bool json = false;
  bool create = false;
  bool has_type = false;
  uint32_t type = 0;
  bool has_from = false;
  std::string from;  // --from PATH; "-" is stdin
  std::vector<std::string> positional;
};

// Which options a subcommand takes (--help and --quiet always).
struct option_set {
  bool force = false;
  bool text = false;
  bool type = false;
  bool hex = false;
  bool json = false;
  bool create = false;
  bool from = false;
};

// Parses argv[first..argc). On a usage error prints the message and returns
// false.
bool parse_arguments(int argc, char** argv, int first, const option_set& allowed,
                     arguments& out);

// A decimal unsigned 32-bit number, digits only.
bool parse_u32(const std::string& text, uint32_t& value);

// "1 record", "2 records": the count and the noun that fits it.
std::string count_of(uint64_t n, const char* one, const char* many);

// Why the path cannot be a database file (nor a file the tool writes): it
// exists but is not a regular file (a directory, a FIFO, whose open would
// wait for a writer, a device, a socket). Empty when it is a regular file
// or does not exist (the open that follows names that reason).
std::string not_regular_file(const std::string& path);

// True when the two paths name one existing file.
bool same_file(const std::string& a, const std::string& b);
bool path_exists(const std::string& path);
bool remove_path(const std::string& path);

// Writes what the stream buffers, then makes the file at path durable as
// ODB_close does for a file it created: the file is synced, and on Linux the
// folder that holds it, so that its name survives a power loss. False when a
// step fails.
bool sync_written_file(std::FILE* file, const std::string& path);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_CLI_H_
