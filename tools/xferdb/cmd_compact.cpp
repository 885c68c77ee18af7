// SPDX-License-Identifier: MIT
// xferdb compact FILE OUT: a new database with only the live records of FILE,
// in their file order, so that both walks list the same items in the same
// order and every id stays; free slots are gone.
//
// FILE is opened with the library, which reads every value. The file order
// of the records, which the interface does not tell, comes from a walk over
// the record headers. Records the library cannot reach or write are left out
// and named: a second live record of one key (the one the library reads, the
// one nearer the end, is kept), attributes without their object, attributes
// of an object of id 0, attribute records of id 0.
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "cli.h"
#include "commands.h"
#include "raw_file.h"
#include "rebuild.h"

namespace xferdb_tool {
namespace {

const char kHelp[] =
    "usage: xferdb compact [--force] [--quiet] FILE OUT\n"
    "\n"
    "Writes the new database OUT with the live records of FILE alone, in\n"
    "their file order: every object keeps its id, every attribute its value,\n"
    "both walks list the same items in the same order, and deleted records\n"
    "(free slots) are gone. FILE is only read; OUT must not be FILE.\n"
    "\n"
    "  --force   replace OUT if it exists\n"
    "  --quiet   no progress bar\n"
    "\n"
    "Exit codes: 0 done; 1 done, but live records the library cannot reach\n"
    "or write were left out (each is named on stderr); 2 FILE is missing,\n"
    "unreadable, not a database or damaged (see xferdb check and salvage);\n"
    "4 OUT exists (without --force), is FILE, or cannot be written;\n"
    "64 wrong arguments.\n";

using key = std::tuple<uint32_t, uint32_t, uint32_t>;

struct order : record_visitor {
  std::vector<raw_record> live;
  std::map<key, size_t> last_of_key;  // index in live of each key's last record
  std::set<std::pair<uint32_t, uint32_t>> objects;
  uint64_t deleted = 0;
  uint64_t deleted_bytes = 0;
  void record(const raw_record& r) override {
    if (!r.live()) {
      ++deleted;
      deleted_bytes += static_cast<uint64_t>(r.end - r.offset);
      return;
    }
    last_of_key[{r.header.object_type, r.header.object_id, r.header.attribute_id}] = live.size();
    if (r.is_object()) objects.insert({r.header.object_type, r.header.object_id});
    live.push_back(r);
  }
};

class source_values : public value_source {
 public:
  explicit source_values(odb_database* db) : db_(db) {}
  uint32_t value(const plan_item& item, std::vector<uint8_t>& out) override {
    context ctx;
    uint32_t rc = ODB_obj_create_ctx(db_, item.type, item.id, 0, ctx.out());
    if (rc != ODB_OK) return rc;
    uint32_t size = 0;
    rc = ODB_obj_get_attribute(ctx.get(), item.attribute, 0, nullptr, &size);
    if (rc != ODB_OK) return rc;
    return read_value(ctx.get(), item.attribute, size, out);
  }

 private:
  odb_database* db_;
};

std::string record_name(const raw_record& r) {
  const auto& h = r.header;
  std::string s = "object (" + std::to_string(h.object_type) + ", " + std::to_string(h.object_id) + ")";
  if (!r.is_object()) s = "attribute " + std::to_string(h.attribute_id) + " of " + s;
  return s + " at offset " + std::to_string(r.offset);
}

}  // namespace

int run_compact(int argc, char** argv, int first) {
  arguments args;
  if (const auto done = parse_command(argc, argv, first, option_set{.force = true}, kHelp, 2,
                                      "compact takes a FILE and an OUT", args)) {
    return *done;
  }
  const std::string& path = args.positional[0];
  const std::string& out_path = args.positional[1];

  database source;
  if (const int rc = open_input(path, source); rc != kExitOk) return rc;
  if (const int rc = check_output(path, out_path, args.force); rc != kExitOk) return rc;

  order o;
  if (const int rc = walk_accepted_file(path, o); rc != kExitOk) return rc;

  int result = kExitOk;
  std::vector<plan_item> plan;
  uint64_t objects = 0, attributes = 0;
  for (size_t i = 0; i < o.live.size(); ++i) {
    const raw_record& r = o.live[i];
    const auto& h = r.header;
    auto left_out = [&](const std::string& reason) {
      warning_message(record_name(r) + " left out: " + reason);
      result = kExitProblems;
    };
    if (o.last_of_key.at({h.object_type, h.object_id, h.attribute_id}) != i) {
      left_out("a later live record has the same key");
      continue;
    }
    plan_item item;
    item.type = h.object_type;
    item.id = h.object_id;
    if (r.is_object()) {
      item.is_object = true;
      plan.push_back(item);
      ++objects;
      continue;
    }
    if (o.objects.count({h.object_type, h.object_id}) == 0) {
      left_out("its object has no object record");
      continue;
    }
    if (h.object_id == 0) {
      left_out("the library writes no attribute of an object of id 0");
      continue;
    }
    if (h.attribute_id == 0) {
      left_out("attribute id 0 cannot be written");
      continue;
    }
    item.attribute = h.attribute_id;
    item.size = h.data_size;
    plan.push_back(item);
    ++attributes;
  }

  source_values values(source.get());
  if (const int rc = write_database(out_path, plan, values, "compact", args.quiet); rc != kExitOk) {
    return rc;
  }
  std::printf("kept %s and %s; removed %s (%s)\n", count_of(objects, "object", "objects").c_str(),
              count_of(attributes, "attribute", "attributes").c_str(),
              count_of(o.deleted, "deleted record", "deleted records").c_str(),
              count_of(o.deleted_bytes, "byte", "bytes").c_str());
  return result;
}

}  // namespace xferdb_tool
