// SPDX-License-Identifier: MIT
// xferdb salvage FILE OUT: a new database of every whole record of FILE.
//
// The records up to the first damage (the torn tail of a crashed writer), and
// after each damaged stretch every record from the next plausible one on, are
// copied byte for byte behind a new file header, in file order: deleted
// records stay free slots, and both walks list what they listed before the
// damage. OUT is then opened with the library to prove that it opens. FILE is
// only read.
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "raw_file.h"

namespace xferdb_tool {
namespace {

const char kHelp[] =
    "usage: xferdb salvage [--force] [--quiet] FILE OUT\n"
    "\n"
    "Writes the new database OUT with every whole record of FILE: all records\n"
    "up to the first damage, and after each damaged stretch the records from\n"
    "the next one that can be found again by its tag and a plausible header.\n"
    "Records are copied as they are, in file order. Each dropped stretch is\n"
    "reported by its offsets. FILE is never written; OUT must not be FILE.\n"
    "\n"
    "  --force   replace OUT if it exists\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Exit codes: 0 nothing was dropped; 1 damaged stretches were dropped, or\n"
    "the file header pointed past the end (OUT holds the rest); 2 FILE is\n"
    "missing, unreadable or not a database (no file header to start from);\n"
    "4 OUT exists (without --force), is FILE, or cannot be written; 64 wrong\n"
    "arguments.\n";

struct copier : record_visitor {
  copier(raw_file& file, std::FILE* out) : file(file), out(out) {}
  raw_file& file;
  std::FILE* out;
  bool failed = false;
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint64_t dropped_bytes = 0;
  int dropped = 0;
  std::vector<uint8_t> buffer;

  void record(const raw_record& r) override {
    if (failed) return;
    if (r.header.header_size < odb::ODB_RECORD_HEADER_SIZE) {
      // Its header reaches into the record after it, which decides where it
      // ends: copied next to other bytes it could end elsewhere.
      ++dropped;
      dropped_bytes += static_cast<uint64_t>(r.end - r.offset);
      std::printf("dropped bytes %lld to %lld (%s): record with header_size %u, whose "
                  "header overlaps what follows it\n",
                  static_cast<long long>(r.offset), static_cast<long long>(r.end - 1),
                  count_of(static_cast<uint64_t>(r.end - r.offset), "byte", "bytes").c_str(),
                  static_cast<unsigned>(r.header.header_size));
      return;
    }
    int64_t at = r.offset;
    while (at < r.end) {
      const uint32_t step = static_cast<uint32_t>(std::min<int64_t>(r.end - at, raw_file::kBlockSize));
      const uint8_t* p = file.bytes_at(at, step);
      if (p == nullptr || std::fwrite(p, 1, step, out) != step) {
        failed = true;
        return;
      }
      at += step;
    }
    ++records;
    bytes += static_cast<uint64_t>(r.end - r.offset);
  }

  void damaged(const damage& d) override {
    ++dropped;
    dropped_bytes += static_cast<uint64_t>(d.resume - d.offset);
    std::printf("dropped bytes %lld to %lld (%s): %s\n", static_cast<long long>(d.offset),
                static_cast<long long>(d.resume - 1),
                count_of(static_cast<uint64_t>(d.resume - d.offset), "byte", "bytes").c_str(),
                d.description.c_str());
  }
};

}  // namespace

int run_salvage(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.force = true}, kHelp, 2,
                                      "salvage takes a FILE and an OUT", args)) {
    return *done;
  }
  const std::string& path = args.positional[0];
  const std::string& out_path = args.positional[1];

  raw_file file;
  if (const int rc = open_raw_file(path, file); rc != kExitOk) return rc;
  if (const int rc = check_output(path, out_path, args.force); rc != kExitOk) return rc;
  const header_info header = read_header(file);
  int64_t start = header.header.header_size;
  bool header_repaired = false;
  switch (header.problem) {
    case header_problem::none:
      break;
    case header_problem::header_past_end:
      // The records may still follow a header as the library writes it.
      std::printf("the file header's header_size %u points past the end; looking for records "
                  "from offset 148\n",
                  static_cast<unsigned>(header.header.header_size));
      start = odb::ODB_FILE_HEADER_SIZE;
      header_repaired = true;
      break;
    default:
      error_message(path + ": " + header.description + "; nothing to salvage");
      return kExitNotDatabase;
  }

  errno = 0;
  std::FILE* out = std::fopen(library_path(out_path).c_str(), "wb");
  if (out == nullptr) {
    error_message(out_path + ": cannot be created (" + last_system_error() + ")");
    return kExitOutput;
  }
  uint8_t new_header[odb::ODB_FILE_HEADER_SIZE];
  odb::odb_encode_file_header(odb::odb_new_file_header(), new_header);
  bool ok = std::fwrite(new_header, 1, sizeof new_header, out) == sizeof new_header;

  copier c(file, out);
  if (ok) walk_records_shown(file, start, c, "salvage", args.quiet);
  ok = ok && !c.failed && sync_written_file(out, library_path(out_path));
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    error_message(out_path + ": cannot be written (" + last_system_error() +
                  "); the unfinished file is removed");
    remove_path(library_path(out_path));
    return kExitOutput;
  }

  database db;
  const uint32_t rc = db.open(out_path, true);
  db.close();
  std::printf("kept %s (%s); dropped %s (%s)\n", count_of(c.records, "record", "records").c_str(),
              count_of(c.bytes, "byte", "bytes").c_str(),
              count_of(static_cast<uint64_t>(c.dropped), "stretch", "stretches").c_str(),
              count_of(c.dropped_bytes, "byte", "bytes").c_str());
  if (rc != ODB_OK) {
    error_message(out_path + ": the library does not open the result: " + result_name(rc));
    return kExitOutput;
  }
  return c.dropped > 0 || header_repaired ? kExitProblems : kExitOk;
}

}  // namespace xferdb_tool
