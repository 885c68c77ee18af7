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
int run_ls(int argc, char** argv, int first);
int run_get(int argc, char** argv, int first);
int run_put(int argc, char** argv, int first);
int run_rm(int argc, char** argv, int first);

// The start every subcommand shares: parses argv[first..argc) with the
// options `allowed` into `args`, answers --help with `help`, and wants
// exactly `positional_count` positional arguments (else the usage error
// `wrong_count`). Returns the exit code when the command ends here, nothing
// when it goes on.
std::optional<int> parse_command(int argc, char** argv, int first, const option_set& allowed,
                                 const char* help, size_t positional_count,
                                 const char* wrong_count, arguments& args);
// The same for a command that takes from `fewest` to `most` positional
// arguments.
std::optional<int> parse_command(int argc, char** argv, int first, const option_set& allowed,
                                 const char* help, size_t fewest, size_t most,
                                 const char* wrong_count, arguments& args);

// A TYPE, ID or ATTR argument (`what` names it in the message): a decimal
// number from 0 to 4294967295. Returns the usage error's exit code when it
// is not one, nothing when it is.
std::optional<int> number_argument(const std::string& text, const char* what, uint32_t& value);
// The object (TYPE, ID) of a command that reaches one object: ID 0 is
// refused, since a context of id 0 stands for every object of the type.
std::optional<int> object_arguments(const std::string& type_text, const std::string& id_text,
                                    uint32_t& type, uint32_t& id);
// An ATTR argument: 0 and 4294967295 name no attribute and are refused.
std::optional<int> attribute_argument(const std::string& text, uint32_t& attribute);

// "object (2, 7)".
std::string object_name(uint32_t type, uint32_t id);

// Set stdout, stdin to binary on Windows (no CR added before LF, none
// taken away); nothing elsewhere.
void binary_stdout();
void binary_stdin();

// Opens a file for reading it without the library. On failure prints why
// (the file name and the system's reason) and returns kExitNotDatabase;
// kExitOk on success.
int open_raw_file(const std::string& path, raw_file& file);

// Opens an existing database through the library, read-only (or for
// writing when `writable`). On failure prints why (the file name, the
// reason, the library's code, what to try next) and returns the exit code:
// kExitOutput for a file that cannot be written, else kExitNotDatabase;
// kExitOk on success.
int open_input(const std::string& path, database& db, bool writable = false);

// Checks an output path given with an input: not the input itself, not a
// special file, and not an existing file unless --force. Prints why and returns the exit code, or
// kExitOk.
int check_output(const std::string& input, const std::string& output, bool force);

// Opens a file that the library has just accepted, for reading it without
// the library, and reads its file header. A header the open would refuse now
// means the file changed: that is printed and kExitNotDatabase returned;
// kExitOk otherwise.
int open_accepted_file(const std::string& path, raw_file& file, header_info& header);

// walk_records with its progress on a bar named `label` (none when quiet).
// Returns the number of damaged stretches.
int walk_records_shown(raw_file& file, int64_t start, record_visitor& visitor, const char* label,
                       bool quiet);

// Walks the records of a file that the library has just accepted and that
// open_accepted_file opened, in file order, for what the interface does not
// tell (the types in use, deleted records, the file order), with a progress
// bar named `label` (none when quiet). Damage now means the file changed
// while it was read: that is printed and kExitNotDatabase returned; kExitOk
// otherwise.
int walk_accepted_records(const std::string& path, raw_file& file, const header_info& header,
                          record_visitor& visitor, const char* label, bool quiet);
// open_accepted_file, then walk_accepted_records without a bar.
int walk_accepted_file(const std::string& path, record_visitor& visitor);

// Prints a help text and returns kExitOk.
int show_help(const char* text);
// Prints a usage error and returns kExitUsage.
int usage_error(const std::string& message);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_COMMANDS_H_
