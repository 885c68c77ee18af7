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
#include <map>
#include <tuple>

#include "cli.h"
#include "commands.h"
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

using key = std::tuple<uint32_t, uint32_t, uint32_t>;

std::string key_name(const odb::odb_record_header& h) {
  std::string s = "object (" + std::to_string(h.object_type) + ", " + std::to_string(h.object_id) + ")";
  if (h.attribute_id != 0xFFFFFFFFu) s = "attribute " + std::to_string(h.attribute_id) + " of " + s;
  return s;
}

struct checker : record_visitor {
  checker(raw_file& file, progress& bar) : file(file), bar(bar) {}
  raw_file& file;
  progress& bar;
  int errors = 0;
  int warnings = 0;
  uint32_t first_open_result = ODB_OK;
  std::map<key, int64_t> live_keys;  // first offset of each live key
  std::map<std::pair<uint32_t, uint32_t>, int64_t> attribute_owners;  // first attribute offset
  std::map<std::pair<uint32_t, uint32_t>, bool> objects;

  void warn(int64_t offset, const std::string& text) {
    ++warnings;
    std::printf("warning at offset %lld: %s\n", static_cast<long long>(offset), text.c_str());
  }

  void record(const raw_record& r) override {
    const odb::odb_record_header& h = r.header;
    if (h.header_size != odb::ODB_RECORD_HEADER_SIZE) {
      warn(r.offset, "record header_size " + std::to_string(h.header_size) +
                         ", not 22 as the library writes it" +
                         (h.header_size < odb::ODB_RECORD_HEADER_SIZE
                              ? " (its data overlaps its own header)"
                              : ""));
    }
    if (!r.live()) {
      if (h.object_type != 0 || h.object_id != 0 || h.attribute_id != 0) {
        warn(r.offset, "deleted record with a non-zero key (" + key_name(h) + ")");
      }
      bool readable = true;
      if (!file.all_zero(r.data_offset, h.data_size, readable)) {
        warn(r.offset, readable ? "deleted record whose " + std::to_string(h.data_size) +
                                      " data bytes are not all zero"
                                : "deleted record whose data cannot be read");
      }
      return;
    }
    const key k{h.object_type, h.object_id, h.attribute_id};
    const auto [it, fresh] = live_keys.insert({k, r.offset});
    if (!fresh) {
      warn(r.offset, "second live record of " + key_name(h) + " (the first is at offset " +
                         std::to_string(it->second) + "; the library reads the one nearer the end)");
    }
    const std::pair<uint32_t, uint32_t> owner{h.object_type, h.object_id};
    if (r.is_object()) {
      objects[owner] = true;
      if (h.data_size != 0) {
        warn(r.offset, "object record with " + std::to_string(h.data_size) + " data bytes");
      }
    } else {
      attribute_owners.insert({owner, r.offset});
      if (h.attribute_id == 0) warn(r.offset, "attribute record of id 0, which no call can name");
    }
  }

  void damaged(const damage& d) override {
    ++errors;
    if (first_open_result == ODB_OK) first_open_result = d.open_result;
    std::printf("error at offset %lld: %s; an open fails with %s\n",
                static_cast<long long>(d.offset), d.description.c_str(),
                result_name(d.open_result).c_str());
    if (d.resume < file.length()) {
      std::printf("  bytes %lld to %lld cannot be read as records; the next plausible record "
                  "is at offset %lld\n",
                  static_cast<long long>(d.offset), static_cast<long long>(d.resume - 1),
                  static_cast<long long>(d.resume));
    } else {
      std::printf("  bytes %lld to %lld (the end of the file) cannot be read as records\n",
                  static_cast<long long>(d.offset), static_cast<long long>(file.length() - 1));
    }
  }
  void position(int64_t p) override { bar.update(p); }

  void orphans() {
    for (const auto& [owner, offset] : attribute_owners) {
      if (objects.count(owner) == 0) {
        warn(offset, "attributes of object (" + std::to_string(owner.first) + ", " +
                         std::to_string(owner.second) +
                         ") without its object record (the library cannot reach them)");
      }
    }
  }
};

}  // namespace

int run_check(int argc, char** argv, int first) {
  arguments args;
  if (!parse_arguments(argc, argv, first, option_set{}, args)) return kExitUsage;
  if (args.help) return show_help(kHelp);
  if (args.positional.size() != 1) return usage_error("check takes one FILE");
  const std::string& path = args.positional[0];

  raw_file file;
  std::string why;
  if (!file.open(library_path(path), why)) {
    error_message(path + ": " + why);
    return kExitNotDatabase;
  }
  std::printf("%s: %lld bytes\n", path.c_str(), static_cast<long long>(file.length()));
  const header_info header = read_header(file);
  if (header.problem != header_problem::none) {
    std::printf("error at offset %lld: %s; an open fails with %s\n",
                static_cast<long long>(header.offset), header.description.c_str(),
                result_name(header.open_result).c_str());
  } else {
    progress bar("check", file.length(), args.quiet);
    checker c(file, bar);
    if (header.header.header_size != odb::ODB_FILE_HEADER_SIZE) {
      c.warn(16, "file header_size " + std::to_string(header.header.header_size) +
                     ", not 148: the first record is at offset " +
                     std::to_string(header.header.header_size));
    }
    walk_records(file, header.header.header_size, c);
    c.orphans();
    bar.finish();
    std::printf("%d errors, %d warnings\n", c.errors, c.warnings);
    // What the library itself answers, as a cross-check of the walk above.
    database db;
    const uint32_t rc = db.open(path, true);
    db.close();
    std::printf("the library's open answers %s\n", result_name(rc).c_str());
    if (rc != c.first_open_result) {
      std::printf("note: the walk above expected %s\n", result_name(c.first_open_result).c_str());
    }
    return c.errors + c.warnings > 0 ? kExitProblems : kExitOk;
  }
  database db;
  const uint32_t rc = db.open(path, true);
  db.close();
  std::printf("the library's open answers %s\n", result_name(rc).c_str());
  return kExitNotDatabase;
}

}  // namespace xferdb_tool
