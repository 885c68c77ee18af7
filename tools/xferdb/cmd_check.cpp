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
#include <vector>

#include "cli.h"
#include "commands.h"
#include "file_problems.h"
#include "json_writer.h"
#include "raw_file.h"
#include "xferdb/result_names.h"

namespace xferdb_tool {
namespace {

const char kHelp[] =
    "usage: xferdb check [--json] [--quiet] FILE\n"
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
    "  --json    the same as one JSON document (docs/tool-json.md)\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Exit codes: 0 no problem; 1 problems found (errors or warnings); 2 not a\n"
    "database (missing, unreadable, not a regular file, or a file header the\n"
    "open refuses); 4 stdout cannot be written; 64 wrong arguments.\n";

void print_problem(const file_problem& p) {
  if (!p.error) {
    std::printf("warning at offset %lld: %s\n", static_cast<long long>(p.offset), p.text.c_str());
    return;
  }
  std::printf("error at offset %lld: %s\n  %s\n", static_cast<long long>(p.offset), p.text.c_str(),
              p.detail.c_str());
}

void add_result(json_writer& j, const char* name, uint32_t code) {
  const char* known = odb::odb_result_name(code);
  j.key(name).begin_object();
  j.key("code").number(code);
  j.key("name");
  if (known != nullptr) {
    j.string(known);
  } else {
    j.null();
  }
  j.end_object();
}

}  // namespace

int run_check(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.json = true}, kHelp, 1,
                                      "check takes one FILE", args)) {
    return *done;
  }
  const std::string& path = args.positional[0];

  raw_file file;
  if (const int rc = open_raw_file(path, file); rc != kExitOk) return rc;
  const header_info header = read_header(file);
  std::vector<file_problem> problems;  // for --json; the text form prints them as found
  const problem_sink sink = [&](const file_problem& p) {
    if (args.json) {
      problems.push_back(p);
    } else {
      print_problem(p);
    }
  };
  if (!args.json) std::printf("%s: %lld bytes\n", path.c_str(), static_cast<long long>(file.length()));
  int errors = 0;
  int warnings = 0;
  uint32_t expected = ODB_OK;  // what the walk says an open answers
  if (header.problem != header_problem::none) {
    file_problem p;
    p.error = true;
    p.offset = header.offset;
    p.text = header.description + "; an open fails with " + result_name(header.open_result);
    if (args.json) {
      problems.push_back(p);
    } else {
      std::printf("error at offset %lld: %s\n", static_cast<long long>(p.offset), p.text.c_str());
    }
    errors = 1;
    expected = header.open_result;
  } else {
    problem_finder finder(file, sink);
    finder.file_header(header);
    walk_records_shown(file, header.header.header_size, finder, "check", args.quiet);
    finder.finish();
    errors = finder.errors();
    warnings = finder.warnings();
    expected = finder.first_open_result();
    if (!args.json) {
      std::printf("%s, %s\n", count_of(static_cast<uint64_t>(errors), "error", "errors").c_str(),
                  count_of(static_cast<uint64_t>(warnings), "warning", "warnings").c_str());
    }
  }
  // What the library itself answers, as a cross-check of the walk above.
  database db;
  const uint32_t answer = db.open(path, true);
  db.close();
  if (args.json) {
    json_writer j;
    j.begin_object();
    j.key("file").string(path);
    j.key("length").number(file.length());
    j.key("problems").begin_array();
    for (const file_problem& p : problems) {
      j.begin_object();
      j.key("severity").string(p.error ? "error" : "warning");
      j.key("offset").number(p.offset);
      j.key("text").string(p.text);
      if (p.error && !p.detail.empty()) j.key("detail").string(p.detail);
      j.end_object();
    }
    j.end_array();
    j.key("errors").number(errors);
    j.key("warnings").number(warnings);
    add_result(j, "expected_open_result", expected);
    add_result(j, "open_result", answer);
    j.end_object();
    std::fputs(j.text().c_str(), stdout);
  } else {
    std::printf("the library's open answers %s\n", result_name(answer).c_str());
    if (answer != expected) {
      std::printf("note: the walk above expected %s\n", result_name(expected).c_str());
    }
  }
  if (header.problem != header_problem::none) return kExitNotDatabase;
  return errors + warnings > 0 ? kExitProblems : kExitOk;
}

}  // namespace xferdb_tool
