// SPDX-License-Identifier: MIT
// xferdb stat FILE: the file's length, header fields and counts.
//
// The library opens the file first, so stat speaks only of a file that opens;
// the figures then come from a walk over the record headers, because the
// interface lists neither the types in use nor deleted records, and a walk of
// the headers costs one pass where per-object walks would each go over the
// whole index.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "file_figures.h"
#include "progress.h"
#include "raw_file.h"

namespace xferdb_tool {
namespace {

const char kHelp[] =
    "usage: xferdb stat [--quiet] FILE\n"
    "\n"
    "Prints the file's length and header fields and counts of its records:\n"
    "live objects per type, attributes and the bytes of their values, deleted\n"
    "records (free slots) and the bytes they hold by data size, attributes\n"
    "without their object record, and the largest value.\n"
    "\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Exit codes: 0 done; 2 FILE is missing, unreadable, not a database or\n"
    "damaged (xferdb check tells where); 64 wrong arguments.\n";

// The figures, with the walk's progress on the bar.
struct counts : file_figures {
  explicit counts(progress& bar) : bar(bar) {}
  progress& bar;
  void position(int64_t p) override { bar.update(p); }
};

}  // namespace

int run_stat(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{}, kHelp, 1,
                                      "stat takes one FILE", args)) {
    return *done;
  }
  const std::string& path = args.positional[0];

  database db;
  if (const int rc = open_input(path, db); rc != kExitOk) return rc;
  db.close();

  raw_file file;
  if (const int rc = open_raw_file(path, file); rc != kExitOk) return rc;
  const header_info header = read_header(file);
  if (header.problem != header_problem::none) {
    error_message(path + ": " + header.description);
    return kExitNotDatabase;
  }
  progress bar("stat", file.length(), args.quiet);
  counts c(bar);
  walk_records(file, header.header.header_size, c);
  bar.finish();
  if (c.damaged_stretches > 0) {
    error_message(path + ": changed while it was read (a record cannot be walked now)");
    return kExitNotDatabase;
  }
  const uint64_t orphans = c.orphans();

  std::printf("file: %s\n", path.c_str());
  std::printf("length: %lld bytes\n", static_cast<long long>(file.length()));
  std::printf("header_size: %u\n", static_cast<unsigned>(header.header.header_size));
  std::printf("version: 0x%04X\n", static_cast<unsigned>(header.header.version));
  std::printf("records: %llu (%llu live, %llu deleted)\n",
              static_cast<unsigned long long>(c.records), static_cast<unsigned long long>(c.live),
              static_cast<unsigned long long>(c.deleted));
  std::printf("objects: %llu in %zu types\n", static_cast<unsigned long long>(c.objects()),
              c.objects_of_type.size());
  for (const auto& [type, n] : c.objects_of_type) {
    std::printf("  type %u: %llu objects\n", static_cast<unsigned>(type),
                static_cast<unsigned long long>(n));
  }
  std::printf("attributes: %llu (%llu bytes of values)\n",
              static_cast<unsigned long long>(c.attributes),
              static_cast<unsigned long long>(c.attribute_bytes));
  std::printf("attributes without their object: %llu\n", static_cast<unsigned long long>(orphans));
  std::printf("deleted records: %llu (%llu bytes)\n", static_cast<unsigned long long>(c.deleted),
              static_cast<unsigned long long>(c.deleted_bytes));
  for (const auto& [size, slot] : c.deleted_by_size) {
    std::printf("  data size %u: %llu records (%llu bytes)\n", static_cast<unsigned>(size),
                static_cast<unsigned long long>(slot.first),
                static_cast<unsigned long long>(slot.second));
  }
  if (c.has_largest) {
    std::printf("largest value: %u bytes (attribute %u of object (%u, %u) at offset %lld)\n",
                static_cast<unsigned>(c.largest.header.data_size),
                static_cast<unsigned>(c.largest.header.attribute_id),
                static_cast<unsigned>(c.largest.header.object_type),
                static_cast<unsigned>(c.largest.header.object_id),
                static_cast<long long>(c.largest.offset));
  } else {
    std::printf("largest value: none\n");
  }
  return kExitOk;
}

}  // namespace xferdb_tool
