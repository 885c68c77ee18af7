// SPDX-License-Identifier: MIT
// xferdb: look inside a database file, read and change single values, move
// its data in and out as text, and get a database back after a crash.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"

namespace {

// Dispatches the command line. run() answers the usage, help and version requests itself and looks
// up other names in kCommands; the command found receives the whole argv and the index where its
// own arguments begin, and returns the exit code. main() then flushes stdout and replaces that
// code if the output could not be written.
const char kUsage[] =
    "usage: xferdb COMMAND [OPTIONS] ARGUMENTS\n"
    "       xferdb help COMMAND | --help | --version\n"
    "\n"
    "Commands:\n"
    "  stat FILE [--json]      the file's length, header fields and record counts\n"
    "  ls FILE [TYPE [ID]] [--json]\n"
    "                          the types in use, the ids of a type, or the\n"
    "                          attributes of an object, in walk order\n"
    "  get FILE TYPE ID ATTR [--hex | --text]\n"
    "                          one value on stdout, its bytes as stored\n"
    "  put FILE TYPE ID ATTR VALUE [--create] [--hex]\n"
    "                          set one value (from the argument, --from PATH,\n"
    "                          or - for stdin)\n"
    "  rm FILE TYPE ID [ATTR]  delete one value, or an object with its values\n"
    "  dump FILE [--type T] [--text]\n"
    "                          the live objects and attributes as text, on stdout\n"
    "  load DUMP FILE          a new database from a dump, every id kept\n"
    "  check FILE [--json]     every problem of the file, with its offset\n"
    "  salvage FILE OUT        a new database of every whole record of FILE\n"
    "  compact FILE OUT        a new database of the live records alone\n"
    "  view FILE OUT           one HTML page of the file: summary, objects, a\n"
    "                          map of its records, free space\n"
    "\n"
    "Every command takes --help (its own usage and exit codes, the same as\n"
    "xferdb help COMMAND) and --quiet (no progress bar; a bar shows on stderr\n"
    "only when it is a terminal and the work takes a while). --version (-V)\n"
    "prints the versions of the tool and the library and the interface level.\n"
    "\n"
    "Exit codes: 0 done; 1 problems found, items left out, or nothing matched\n"
    "(see the command); 2 the input is missing, unreadable, not a regular file,\n"
    "not a database or damaged; 3 a malformed dump; 4 the output (stdout\n"
    "included) cannot be written; 64 wrong arguments.\n";

// run takes argc, argv and the index of the first argument after the command's name, which is 2 in
// both calls below.
struct command {
  const char* name;
  int (*run)(int, char**, int);
};

// A new command needs a row here to be found and a paragraph in kUsage to be listed; the two are
// not tied together.
const command kCommands[] = {
    {"stat", xferdb_tool::run_stat},       {"ls", xferdb_tool::run_ls},
    {"get", xferdb_tool::run_get},         {"put", xferdb_tool::run_put},
    {"rm", xferdb_tool::run_rm},           {"dump", xferdb_tool::run_dump},
    {"load", xferdb_tool::run_load},       {"check", xferdb_tool::run_check},
    {"salvage", xferdb_tool::run_salvage}, {"compact", xferdb_tool::run_compact},
    {"view", xferdb_tool::run_view},
};

// Only a whole name matches, so "sta" does not find stat. The pointer leads into the static table
// and stays valid for the life of the program; null means no such command.
const command* find_command(const std::string& name) {
  for (const command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

int show_version() {
  int32_t level = 0;
  // The query needs no path and no handle, so both are null; level is all that is used of the
  // answer.
  ODB_init(ODB_INIT_QUERY, nullptr, &level, nullptr, 0);
  std::printf("xferdb %s\n", XFERDB_TOOL_VERSION);
  std::printf("library: xferdb %s, interface level %d", XFERDB_TOOL_VERSION,
              static_cast<int>(level));
  // ODB_API_LEVEL is fixed when the tool is compiled, while level comes from the library it runs
  // with, so the two can differ when the library was built separately.
  if (level != ODB_API_LEVEL) {
    std::printf(" (the tool was built for level %d)", ODB_API_LEVEL);
  }
  std::printf("\n");
  return xferdb_tool::kExitOk;
}

// Runs the command line; the exit code before stdout is flushed.
int run(int argc, char** argv) {
  // A missing command is an error, so the usage goes to stderr with kExitUsage. Asking for it with
  // --help prints the same text to stdout and succeeds, which lets it be piped.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return xferdb_tool::kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
    std::fputs(kUsage, stdout);
    return xferdb_tool::kExitOk;
  }
  if (name == "--version" || name == "-V") return show_version();
  if (name == "help") {
    // argv[2] exists here: a bare help has returned above, so argc is at least 3.
    const command* c = find_command(argv[2]);
    if (c == nullptr || argc > 3) {
      // The temporary string behind c_str() lives until the end of this full expression, so
      // fprintf can still read it. Too many arguments take precedence over an unknown name in the
      // message.
      std::fprintf(stderr, "xferdb help: %s\n\n%s",
                   argc > 3 ? "help takes one COMMAND"
                            : ("unknown command '" + std::string(argv[2]) + "'").c_str(),
                   kUsage);
      return xferdb_tool::kExitUsage;
    }
    // Rewrites "help ls" as "ls --help", so that each command's help has one source. The array is
    // writable because run takes char**, and the closing null keeps the form of main's own argv.
    char help_option[] = "--help";
    char* help_argv[] = {argv[0], argv[2], help_option, nullptr};
    xferdb_tool::set_command_name(c->name);
    return c->run(3, help_argv, 2);
  }
  if (const command* c = find_command(name)) {
    xferdb_tool::set_command_name(name);
    return c->run(argc, argv, 2);
  }
  std::fprintf(stderr, "xferdb: unknown command '%s'\n\n%s", name.c_str(), kUsage);
  return xferdb_tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = run(argc, argv);
  // Output that cannot be written is a failure of every command, also when
  // the command itself wrote it without checking each call.
  errno = 0;
  // fflush reports a failure to write what is still buffered, and ferror one left by an earlier
  // write. errno was cleared just before, so the message cannot show a stale error from the
  // command's own work.
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  // A command that already returned kExitOutput keeps its code, and no message is added here.
  if (!written && rc != xferdb_tool::kExitOutput) {
    xferdb_tool::error_message("cannot write to stdout (" + xferdb_tool::last_system_error() + ")");
    return xferdb_tool::kExitOutput;
  }
  return rc;
}
