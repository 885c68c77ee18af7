// SPDX-License-Identifier: MIT
// xferdb view FILE OUT: one self-contained HTML page of the file: its
// summary and problems, its objects and their attributes, a map of its
// records by offset, and its free slots by size.
//
// The records, figures and problems come from a walk over the record headers
// (the same walkers as stat and check); the objects and their attributes in
// walk order, and the values, come from the library. The page (view_page.html,
// built into the tool) embeds that data as JSON and draws it with its own
// script; nothing is fetched.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "page_data.h"
#include "progress.h"
#include "raw_file.h"
#include "view_page.h"

namespace xferdb_tool {
namespace {

const char kHelp[] =
    "usage: xferdb view [--force] [--quiet] FILE OUT\n"
    "\n"
    "Writes OUT, one HTML page about FILE with its styles and script inside:\n"
    "it fetches nothing and opens from disk in any browser. It shows\n"
    "  Summary      the length, header fields, live and deleted records,\n"
    "               objects per type, bytes of values and of free slots, the\n"
    "               largest value, and every problem xferdb check reports;\n"
    "  Objects      per type, the objects in walk order with their attribute\n"
    "               count and size, 50 to a page, filtered by type, id or\n"
    "               attribute id; a click shows the object's attributes in\n"
    "               walk order, each value as hex and text (long ones folded;\n"
    "               the page keeps the first 4096 bytes of a value; a value\n"
    "               that is UTF-8 shows its characters, control characters\n"
    "               as dots);\n"
    "  File map     one bar from offset 0 to the end, each record at its\n"
    "               offset coloured by kind; a pixel column sums up the records\n"
    "               in it; hover or click names the record; zoom in and\n"
    "               out around the point clicked;\n"
    "  Free space   the deleted records by data size, count and bytes.\n"
    "Values are shown as data, never run or read as HTML.\n"
    "\n"
    "  --force   replace OUT if it exists\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Example: a database of 10^6 records (42 MB; bench/view_bench.py makes\n"
    "it) gives a page of 53 MB in about 3 s, which headless Chromium opens\n"
    "and draws in about 3 s (10^5 records: 5 MB, 0.4 s and 0.4 s):\n"
    "  $ xferdb view big.xdb big.html\n"
    "  big.html: 1000000 records, 250000 objects, a page of 53014594 bytes\n"
    "\n"    "Exit codes: 0 done; 2 FILE is missing, unreadable, not a database or\n"
    "damaged (xferdb check tells where; xferdb salvage recovers what is\n"
    "whole); 4 OUT exists (without --force), is FILE, or cannot be written;\n"
    "64 wrong arguments.\n";

// The live records by key, sorted; of two with one key, the one nearer the
// end of the file is the one the library reads.
class live_records {
 public:
  explicit live_records(const std::vector<page_record>& records) {
    entries_.reserve(records.size());
    for (uint32_t i = 0; i < records.size(); ++i) {
      const page_record& r = records[i];
      if ((r.flags & odb::ODB_RECORD_DELETED) == 0) entries_.push_back({{r.type, r.id, r.attribute}, i});
    }
    std::sort(entries_.begin(), entries_.end());
  }
  // The record's index, or -1.
  int64_t find(uint32_t type, uint32_t id, uint32_t attribute) const {
    const key k{type, id, attribute};
    auto it = std::upper_bound(entries_.begin(), entries_.end(),
                               entry{k, std::numeric_limits<uint32_t>::max()});
    if (it == entries_.begin() || (--it)->first != k) return -1;
    return it->second;
  }

 private:
  using key = std::tuple<uint32_t, uint32_t, uint32_t>;
  using entry = std::pair<key, uint32_t>;
  std::vector<entry> entries_;
};

// The objects of every type and their attributes in walk order, from the
// library, each tied to the record the library reads (the live one nearest
// the end of the file). kExitOk, or kExitNotDatabase with the reason printed.
int collect_objects(const std::string& path, odb_database* db, page_data& data, bool quiet) {
  const live_records live(data.records);
  // A context of id 0 stands for every object of its type: the interface
  // cannot tell the attributes of an object 0 from the others'.
  std::set<uint32_t> zero_id_attributes;
  for (const page_record& r : data.records) {
    if ((r.flags & odb::ODB_RECORD_DELETED) == 0 && r.id == 0 && r.attribute != ODB_ATTR_OBJECT) {
      zero_id_attributes.insert(r.type);
    }
  }
  progress bar("view", static_cast<int64_t>(data.figures.objects()), quiet);
  int64_t done = 0;
  std::vector<uint32_t> ids;
  std::vector<attribute_entry> attributes;
  for (const auto& [type, count] : data.figures.objects_of_type) {
    page_type& t = data.types.emplace_back();
    t.type = type;
    t.zero_id_attributes = zero_id_attributes.count(type) != 0;
    if (const uint32_t rc = object_walk(db, type, ids); rc != ODB_OK) {
      error_message(path + ": the walk of type " + std::to_string(type) + " fails: " +
                    result_name(rc));
      return kExitNotDatabase;
    }
    t.objects.reserve(ids.size());
    for (const uint32_t id : ids) {
      bar.update(done++);
      const int64_t object = live.find(type, id, ODB_ATTR_OBJECT);
      if (object < 0) {
        error_message(path + ": changed while it was read (" + object_name(type, id) +
                      " has no record now)");
        return kExitNotDatabase;
      }
      page_object& o = t.objects.emplace_back();
      o.record = static_cast<uint32_t>(object);
      if (id == 0) continue;  // listed without attributes (see above)
      context ctx;
      uint32_t rc = ODB_obj_create_ctx(db, type, id, 0, ctx.out());
      if (rc == ODB_OK) rc = attribute_walk(ctx.get(), attributes);
      if (rc != ODB_OK) {
        error_message(path + ": cannot walk the attributes of " + object_name(type, id) + ": " +
                      result_name(rc));
        return kExitNotDatabase;
      }
      for (const attribute_entry& a : attributes) {
        const int64_t found = live.find(type, id, a.id);
        if (found < 0) {
          error_message(path + ": changed while it was read (attribute " + std::to_string(a.id) +
                        " of " + object_name(type, id) + " has no record now)");
          return kExitNotDatabase;
        }
        o.attributes.push_back(static_cast<uint32_t>(found));
        // The first bytes alone: the library copies what fits. No call can
        // name attribute 0 (check reports it): its value stays empty.
        const uint32_t kept = a.id != 0 ? std::min(a.size, page_data::kValueBytesKept) : 0;
        std::vector<uint8_t>& values = data.value_bytes;
        values.resize(values.size() + kept);
        uint32_t size = kept;
        if (kept > 0) {
          rc = ODB_obj_get_attribute(ctx.get(), a.id, 0, values.data() + values.size() - kept, &size);
          if (rc != ODB_OK) {
            error_message(path + ": cannot read attribute " + std::to_string(a.id) + " of " +
                          object_name(type, id) + ": " + result_name(rc));
            return kExitNotDatabase;
          }
        }
        data.value_ends.push_back(values.size());
      }
    }
  }
  bar.finish();
  return kExitOk;
}

}  // namespace

int run_view(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.force = true}, kHelp, 2,
                                      "view takes a FILE and an OUT", args)) {
    return *done;
  }
  const std::string& path = args.positional[0];
  const std::string& out_path = args.positional[1];

  database db;
  if (const int rc = open_input(path, db); rc != kExitOk) return rc;
  if (const int rc = check_output(path, out_path, args.force); rc != kExitOk) return rc;

  raw_file file;
  header_info header;
  if (const int rc = open_accepted_file(path, file, header); rc != kExitOk) return rc;
  page_data data;
  data.file_name = path;
  data.length = file.length();
  data.header = header.header;
  page_walker walker(file, data);
  walker.problems().file_header(header);
  if (const int rc = walk_accepted_records(path, file, header, walker, "view", args.quiet);
      rc != kExitOk) {
    return rc;
  }
  walker.finish();
  if (const int rc = collect_objects(path, db.get(), data, args.quiet); rc != kExitOk) return rc;
  db.close();

  const std::string json = page_json(data);
  errno = 0;
  std::FILE* out = std::fopen(library_path(out_path).c_str(), "wb");
  if (out == nullptr) {
    error_message(out_path + ": cannot be created (" + last_system_error() + ")");
    return kExitOutput;
  }
  const std::string_view head = view_page_head();
  const std::string_view tail = view_page_tail();
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
  ok = ok && std::fwrite(json.data(), 1, json.size(), out) == json.size();
  ok = ok && std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    error_message(out_path + ": cannot be written (" + last_system_error() +
                  "); the unfinished file is removed");
    remove_path(library_path(out_path));
    return kExitOutput;
  }
  std::printf("%s: %s, %s, a page of %s\n", out_path.c_str(),
              count_of(data.figures.records, "record", "records").c_str(),
              count_of(data.figures.objects(), "object", "objects").c_str(),
              count_of(head.size() + json.size() + tail.size(), "byte", "bytes").c_str());
  return kExitOk;
}

}  // namespace xferdb_tool
