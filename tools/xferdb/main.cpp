// SPDX-License-Identifier: MIT
// xferdb: look inside a database file, move its data in and out as text, and
// get a database back after a crash.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"

namespace {

const char kUsage[] =
    "usage: xferdb COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "Commands:\n"
    "  stat FILE               the file's length, header fields and record counts\n"
    "  dump FILE [--type T] [--text]\n"
    "                          the live objects and attributes as text, on stdout\n"
    "  load DUMP FILE          a new database from a dump, every id kept\n"
    "  check FILE              every problem of the file, with its offset\n"
    "  salvage FILE OUT        a new database of every whole record of FILE\n"
    "  compact FILE OUT        a new database of the live records alone\n"
    "  view FILE OUT           one HTML page of the file: summary, objects, a\n"
    "                          map of its records, free space\n"
    "\n"
    "Every command takes --help (its own usage and exit codes) and --quiet (no\n"
    "progress bar; a bar shows on stderr only when it is a terminal and the\n"
    "work takes a while).\n"
    "\n"
    "Exit codes: 0 done; 1 problems found or items left out (see the command);\n"
    "2 the input is missing, unreadable, not a database or damaged; 3 a\n"
    "malformed dump; 4 the output cannot be written; 64 wrong arguments.\n";

struct command {
  const char* name;
  int (*run)(int, char**, int);
};

const command kCommands[] = {
    {"stat", xferdb_tool::run_stat},       {"dump", xferdb_tool::run_dump},
    {"load", xferdb_tool::run_load},       {"check", xferdb_tool::run_check},
    {"salvage", xferdb_tool::run_salvage}, {"compact", xferdb_tool::run_compact},
    {"view", xferdb_tool::run_view},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return xferdb_tool::kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kUsage, stdout);
    return xferdb_tool::kExitOk;
  }
  for (const command& c : kCommands) {
    if (name == c.name) {
      xferdb_tool::set_command_name(name);
      return c.run(argc, argv, 2);
    }
  }
  std::fprintf(stderr, "xferdb: unknown command '%s'\n\n%s", name.c_str(), kUsage);
  return xferdb_tool::kExitUsage;
}
