// SPDX-License-Identifier: MIT
// The subcommands of the xferdb tool. Each takes the whole argv and the index
// of its first argument, and returns the exit code (cli.h).
#ifndef XFERDB_TOOLS_COMMANDS_H_
#define XFERDB_TOOLS_COMMANDS_H_

#include <optional>
#include <string>

#include "cli.h"
#include "library.h"
#include "raw_file.h"

namespace xferdb_tool {

int run_stat(int argc, char** argv, int first);
int run_dump(int argc, char** argv, int first);
int run_load(int argc, char** argv, int first);
int run_check(int argc, char** argv, int first);
int run_salvage(int argc, char** argv, int first);
int run_compact(int argc, char** argv, int first);
int run_view(int argc, char** argv, int first);

// The start every subcommand shares: parses argv[first..argc) with the
// options `allowed` into `args`, answers --help with `help`, and wants
// exactly `positional_count` positional arguments (else the usage error
// `wrong_count`). Returns the exit code when the command ends here, nothing
// when it goes on.
std::optional<int> parse_command(int argc, char** argv, int first, const option_set& allowed,
                                 const char* help, size_t positional_count,
                                 const char* wrong_count, arguments& args);

// Opens a file for reading it without the library. On failure prints why
// (the file name and the system's reason) and returns kExitNotDatabase;
// kExitOk on success.
int open_raw_file(const std::string& path, raw_file& file);

// Opens an existing database through the library, read-only. On failure
// prints why (the file name, the reason, the library's code) and returns the
// exit code; kExitOk on success.
int open_input(const std::string& path, database& db);

// Checks an output path given with an input: not the input itself, and not
// an existing file unless --force. Prints why and returns the exit code, or
// kExitOk.
int check_output(const std::string& input, const std::string& output, bool force);

// Opens a file that the library has just accepted, for reading it without
// the library, and reads its file header. A header the open would refuse now
// means the file changed: that is printed and kExitNotDatabase returned;
// kExitOk otherwise.
int open_accepted_file(const std::string& path, raw_file& file, header_info& header);

// Walks the records of a file that the library has just accepted, in file
// order, for what the interface does not tell (the types in use, the file
// order). Damage now means the file changed while it was read: that is
// printed and kExitNotDatabase returned; kExitOk otherwise.
int walk_accepted_file(const std::string& path, record_visitor& visitor);

// Prints a help text and returns kExitOk.
int show_help(const char* text);
// Prints a usage error and returns kExitUsage.
int usage_error(const std::string& message);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_COMMANDS_H_
