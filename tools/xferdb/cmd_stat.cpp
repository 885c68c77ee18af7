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
#include "json_writer.h"
#include "raw_file.h"

namespace xferdb_tool {
namespace {

// Reports size, header and record statistics of a database in text or JSON. run_stat opens the
// file through the library purely as a test, closes it, and opens it again as a raw file. One walk
// over the records fills a file_figures object, which is then handed to print_text or print_json.
// Both printers only read it, and neither runs unless the walk succeeded, so incomplete figures
// are not shown.
const char kHelp[] =
    "usage: xferdb stat [--json] [--quiet] FILE\n"
    "\n"
    "Prints the file's length and header fields and counts of its records:\n"
    "live objects per type, attributes and the bytes of their values, deleted\n"
    "records (free slots) and the bytes they hold by data size, attributes\n"
    "without their object record, and the largest value.\n"
    "\n"
    "  --json    the same figures as one JSON document (docs/tool-json.md)\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Exit codes: 0 done; 2 FILE is missing, unreadable, not a database or\n"
    "damaged (xferdb check tells where); 4 stdout cannot be written; 64 wrong\n"
    "arguments.\n";

void print_text(const std::string& path, int64_t length, const header_info& header,
                const file_figures& c) {
  // printf needs exactly unsigned long long for %llu, while uint64_t is unsigned long on some
  // platforms; the cast makes the format fit on both.
  const auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("file: %s\n", path.c_str());
  std::printf("length: %s\n", count_of(static_cast<uint64_t>(length), "byte", "bytes").c_str());
  std::printf("header_size: %u\n", static_cast<unsigned>(header.header.header_size));
  // Hexadecimal with at least four digits here, a plain number in the JSON: a version field of 258
  // shows as 0x0102 in the text and as 258 there.
  std::printf("version: 0x%04X\n", static_cast<unsigned>(header.header.version));
  std::printf("records: %llu (%llu live, %llu deleted)\n", n(c.records), n(c.live), n(c.deleted));
  std::printf("objects: %llu in %s\n", n(c.objects()),
              count_of(c.objects_of_type.size(), "type", "types").c_str());
  // These counts come from the record headers, whereas ls asks the library to walk each type.
  for (const auto& [type, count] : c.objects_of_type) {
    std::printf("  type %u: %s\n", static_cast<unsigned>(type),
                count_of(count, "object", "objects").c_str());
  }
  std::printf("attributes: %llu (%s of values)\n", n(c.attributes),
              count_of(c.attribute_bytes, "byte", "bytes").c_str());
  std::printf("attributes without their object: %llu\n", n(c.orphans()));
  std::printf("deleted records: %llu (%s)\n", n(c.deleted),
              count_of(c.deleted_bytes, "byte", "bytes").c_str());
  // In each slot, first is the number of deleted records of that data size and second the bytes
  // they account for; print_json reads the pair the same way.
  for (const auto& [size, slot] : c.deleted_by_size) {
    std::printf("  data size %u: %s (%s)\n", static_cast<unsigned>(size),
                count_of(slot.first, "record", "records").c_str(),
                count_of(slot.second, "byte", "bytes").c_str());
  }
  // largest is read only under this flag. A file without a value to report still gets the line,
  // with none in place of the figures.
  if (c.has_largest) {
    std::printf("largest value: %s (attribute %u of object (%u, %u) at offset %lld)\n",
                count_of(c.largest.header.data_size, "byte", "bytes").c_str(),
                static_cast<unsigned>(c.largest.header.attribute_id),
                static_cast<unsigned>(c.largest.header.object_type),
                static_cast<unsigned>(c.largest.header.object_id),
                static_cast<long long>(c.largest.offset));
  } else {
    std::printf("largest value: none\n");
  }
}

// Gives the figures of print_text as one nested document. Each begin needs its matching end in
// reverse order, so a field added to a group has to go before that group's end_object. The text is
// complete before any of it is written.
void print_json(const std::string& path, int64_t length, const header_info& header,
                const file_figures& c) {
  json_writer j;
  j.begin_object();
  j.key("file").string(path);
  j.key("length").number(length);
  j.key("header_size").number(header.header.header_size);
  j.key("version").number(header.header.version);
  j.key("records").begin_object();
  j.key("total").number(c.records).key("live").number(c.live).key("deleted").number(c.deleted);
  j.end_object();
  j.key("objects").begin_object();
  j.key("total").number(c.objects());
  j.key("types").begin_array();
  for (const auto& [type, count] : c.objects_of_type) {
    j.begin_object().key("type").number(type).key("objects").number(count).end_object();
  }
  // Closes the types array first and then the objects group around it.
  j.end_array().end_object();
  j.key("attributes").begin_object();
  j.key("total").number(c.attributes).key("value_bytes").number(c.attribute_bytes);
  j.key("without_object").number(c.orphans());
  j.end_object();
  j.key("deleted").begin_object();
  j.key("records").number(c.deleted).key("bytes").number(c.deleted_bytes);
  j.key("by_data_size").begin_array();
  for (const auto& [size, slot] : c.deleted_by_size) {
    j.begin_object().key("data_size").number(size).key("records").number(slot.first);
    j.key("bytes").number(slot.second).end_object();
  }
  j.end_array().end_object();
  // The key is written ahead of the branch, so each branch must supply exactly one value for it:
  // an object or null. Readers thus find largest_value in every document.
  j.key("largest_value");
  if (c.has_largest) {
    j.begin_object();
    j.key("size").number(c.largest.header.data_size);
    j.key("type").number(c.largest.header.object_type);
    j.key("id").number(c.largest.header.object_id);
    j.key("attribute").number(c.largest.header.attribute_id);
    j.key("offset").number(c.largest.offset);
    j.end_object();
  } else {
    j.null();
  }
  j.end_object();
  std::fputs(j.text().c_str(), stdout);
}

}  // namespace

int run_stat(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.json = true}, kHelp, 1,
                                      "stat takes one FILE", args)) {
    return *done;
  }
  const std::string& path = args.positional[0];

  database db;
  if (const int rc = open_input(path, db); rc != kExitOk) return rc;
  // The library's handle has done its work once the open succeeds; it is released before the same
  // file is opened raw.
  db.close();

  raw_file file;
  header_info header;
  // Fills header, which both the walk and the printers need, so this has to come before them.
  if (const int rc = open_accepted_file(path, file, header); rc != kExitOk) return rc;
  file_figures figures;
  // figures is the visitor of this walk and gathers its counts record by record; on a failure it
  // may be half filled, and the return drops it unprinted.
  if (const int rc = walk_accepted_records(path, file, header, figures, "stat", args.quiet);
      rc != kExitOk) {
    return rc;
  }
  if (args.json) {
    // The length is taken from the raw file, which is why file must stay alive until the printing
    // is done.
    print_json(path, file.length(), header, figures);
  } else {
    print_text(path, file.length(), header, figures);
  }
  return kExitOk;
}

}  // namespace xferdb_tool
