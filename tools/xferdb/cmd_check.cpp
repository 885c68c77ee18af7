// SPDX-License-Identifier: MIT
// xferdb check FILE: reads the file with the rules of the library's open and
// reports every problem with its offset, then opens it with the library and
// reports what the open answers.
//
// Errors are what makes an open fail: a short or foreign file header, a
// record without its tag, one that cannot advance, one that runs past the
// end, stray bytes at the end. After each, the walk looks on for the next
// plausible record, so that damage further on is reported too.
// Warnings are what an open accepts but a careful reader should know.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "file_problems.h"
#include "progress.h"
#include "raw_file.h"

namespace xferdb_tool {
namespace {

const char kHelp[] =
    "usage: xferdb check [--quiet] FILE\n"
    "\n"
    "Reads FILE record by record with the rules of the library's open and\n"
    "prints one line per problem, with its offset:\n"
    "  error at offset N: ...    the open fails here, with the code named\n"
    "  warning at offset N: ...  the open accepts it, but it is not as the\n"
    "                            library writes it\n"
    "Errors: a file shorter than its header, a bad signature or version, a\n"
    "header_size past the end, a record without its tag, one that cannot\n"
    "advance, one running past the end of the file, stray bytes at the end.\n"
    "Warnings: a deleted record whose key or data is not zero, two live\n"
    "records with one key, attributes without their object record, a record\n"
    "header_size other than 22, a file header_size other than 148, an object\n"
    "record with data, an attribute record of id 0.\n"
    "The last line tells what the library's open answers.\n"
    "\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Exit codes: 0 no problem; 1 problems found (errors or warnings); 2 not a\n"
    "database (missing, unreadable, or a file header the open refuses);\n"
    "64 wrong arguments.\n";

void print_problem(const file_problem& p) {
  if (!p.error) {
    std::printf("warning at offset %lld: %s\n", static_cast<long long>(p.offset), p.text.c_str());
    return;
  }
  std::printf("error at offset %lld: %s\n  %s\n", static_cast<long long>(p.offset), p.text.c_str(),
              p.detail.c_str());
}

// The problems printed as they are found, with the walk's progress on the bar.
struct checker : problem_finder {
  checker(raw_file& file, progress& bar) : problem_finder(file, print_problem), bar(bar) {}
  progress& bar;
  void position(int64_t p) override { bar.update(p); }
};

}  // namespace

int run_check(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{}, kHelp, 1,
                                      "check takes one FILE", args)) {
    return *done;
  }
  const std::string& path = args.positional[0];

  raw_file file;
  if (const int rc = open_raw_file(path, file); rc != kExitOk) return rc;
  std::printf("%s: %lld bytes\n", path.c_str(), static_cast<long long>(file.length()));
  const header_info header = read_header(file);
  if (header.problem != header_problem::none) {
    std::printf("error at offset %lld: %s; an open fails with %s\n",
                static_cast<long long>(header.offset), header.description.c_str(),
                result_name(header.open_result).c_str());
  } else {
    progress bar("check", file.length(), args.quiet);
    checker c(file, bar);
    c.file_header(header);
    walk_records(file, header.header.header_size, c);
    c.finish();
    bar.finish();
    std::printf("%d errors, %d warnings\n", c.errors(), c.warnings());
    // What the library itself answers, as a cross-check of the walk above.
    database db;
    const uint32_t rc = db.open(path, true);
    db.close();
    std::printf("the library's open answers %s\n", result_name(rc).c_str());
    if (rc != c.first_open_result()) {
      std::printf("note: the walk above expected %s\n", result_name(c.first_open_result()).c_str());
    }
    return c.errors() + c.warnings() > 0 ? kExitProblems : kExitOk;
  }
  database db;
  const uint32_t rc = db.open(path, true);
  db.close();
  std::printf("the library's open answers %s\n", result_name(rc).c_str());
  return kExitNotDatabase;
}

}  // namespace xferdb_tool
