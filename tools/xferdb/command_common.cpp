// SPDX-License-Identifier: MIT
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "raw_file.h"

namespace xferdb_tool {

std::optional<int> parse_command(int argc, char** argv, int first, const option_set& allowed,
                                 const char* help, size_t positional_count,
                                 const char* wrong_count, arguments& args) {
  if (!parse_arguments(argc, argv, first, allowed, args)) return kExitUsage;
  if (args.help) return show_help(help);
  if (args.positional.size() != positional_count) return usage_error(wrong_count);
  return std::nullopt;
}

int open_raw_file(const std::string& path, raw_file& file) {
  std::string why;
  if (!file.open(library_path(path), why)) {
    error_message(path + ": " + why);
    return kExitNotDatabase;
  }
  return kExitOk;
}

int open_input(const std::string& path, database& db) {
  // The system's reason first: the library only says that the open failed.
  {
    raw_file probe;
    if (const int rc = open_raw_file(path, probe); rc != kExitOk) return rc;
  }
  const uint32_t rc = db.open(path, true);
  if (rc != ODB_OK) {
    error_message(open_failure(path, rc));
    return kExitNotDatabase;
  }
  return kExitOk;
}

int check_output(const std::string& input, const std::string& output, bool force) {
  if (same_file(input, output) || library_path(input) == library_path(output)) {
    error_message(output + ": the output is the input file; it is never written to");
    return kExitOutput;
  }
  if (path_exists(output) && !force) {
    error_message(output + ": exists already (give --force to replace it)");
    return kExitOutput;
  }
  return kExitOk;
}

int open_accepted_file(const std::string& path, raw_file& file, header_info& header) {
  if (const int rc = open_raw_file(path, file); rc != kExitOk) return rc;
  header = read_header(file);
  if (header.problem != header_problem::none) {
    error_message(path + ": changed while it was read");
    return kExitNotDatabase;
  }
  return kExitOk;
}

int walk_accepted_file(const std::string& path, record_visitor& visitor) {
  raw_file file;
  header_info header;
  if (const int rc = open_accepted_file(path, file, header); rc != kExitOk) return rc;
  if (walk_records(file, header.header.header_size, visitor) > 0) {
    error_message(path + ": changed while it was read");
    return kExitNotDatabase;
  }
  return kExitOk;
}

int show_help(const char* text) {
  std::fputs(text, stdout);
  return kExitOk;
}

int usage_error(const std::string& message) {
  error_message(message + " (try --help)");
  return kExitUsage;
}

}  // namespace xferdb_tool
