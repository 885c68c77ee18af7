// SPDX-License-Identifier: MIT
#include "file_problems.h"

#include "cli.h"

namespace xferdb_tool {
namespace {

// Turns what a walk meets into problem entries, passed to sink_ as they are found: warnings
// through warn(), errors from damaged(). record() also remembers live keys, objects and attribute
// owners, and finish() compares the last two once the walk has ended, because an object record may
// follow its attributes. file_header() looks at the file header alone.
std::string key_name(const odb::odb_record_header& h) {
  std::string s = "object (" + std::to_string(h.object_type) + ", " + std::to_string(h.object_id) + ")";
  if (h.attribute_id != ODB_ATTR_OBJECT) s = "attribute " + std::to_string(h.attribute_id) + " of " + s;
  return s;
}

}  // namespace

void problem_finder::warn(int64_t offset, const std::string& text) {
  ++warnings_;
  file_problem p;
  p.offset = offset;
  p.text = text;
  sink_(p);
}

void problem_finder::file_header(const header_info& header) {
  if (header.header.header_size != odb::ODB_FILE_HEADER_SIZE) {
    warn(16, "file header_size " + std::to_string(header.header.header_size) +
                 ", not 148: the first record is at offset " +
                 std::to_string(header.header.header_size));
  }
}

void problem_finder::record(const raw_record& r) {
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
    // A false result has two meanings here; readable, set by the call, tells non-zero bytes from a
    // failed read.
    if (!file_.all_zero(r.data_offset, h.data_size, readable)) {
      warn(r.offset, readable ? "deleted record whose " + std::to_string(h.data_size) +
                                    " data bytes are not all zero"
                              : "deleted record whose data cannot be read");
    }
    return;
  }
  const key k{h.object_type, h.object_id, h.attribute_id};
  // insert leaves an existing entry alone, so with live copies at offsets 200, 500 and 800 both
  // warnings name 200 as the first.
  const auto [it, fresh] = live_keys_.insert({k, r.offset});
  if (!fresh) {
    warn(r.offset, "second live record of " + key_name(h) + " (the first is at offset " +
                       std::to_string(it->second) + "; the library reads the one nearer the end)");
  }
  const std::pair<uint32_t, uint32_t> owner{h.object_type, h.object_id};
  if (r.is_object()) {
    objects_[owner] = true;
    if (h.data_size != 0) {
      warn(r.offset, "object record with " + std::to_string(h.data_size) + " data bytes");
    }
  } else {
    // insert keeps the first attribute's offset for each owner, so finish() warns once per object,
    // however many attributes it has.
    attribute_owners_.insert({owner, r.offset});
    if (h.attribute_id == 0) warn(r.offset, "attribute record of id 0, which no call can name");
  }
}

void problem_finder::damaged(const damage& d) {
  ++errors_;
  if (first_open_result_ == ODB_OK) first_open_result_ = d.open_result;
  file_problem p;
  p.error = true;
  p.offset = d.offset;
  p.text = d.description + "; an open fails with " + result_name(d.open_result);
  // resume is exclusive: offset 300 with resume 340 is reported as bytes 300 to 339. A resume at
  // or past the file's length means that no readable record follows.
  if (d.resume < file_.length()) {
    p.detail = "bytes " + std::to_string(d.offset) + " to " + std::to_string(d.resume - 1) +
               " cannot be read as records; the next plausible record is at offset " +
               std::to_string(d.resume);
  } else {
    p.detail = "bytes " + std::to_string(d.offset) + " to " + std::to_string(file_.length() - 1) +
               " (the end of the file) cannot be read as records";
  }
  sink_(p);
}

void problem_finder::finish() {
  // The map's order applies, so these warnings come sorted by type and id, not by offset.
  for (const auto& [owner, offset] : attribute_owners_) {
    if (objects_.count(owner) == 0) {
      warn(offset, "attributes of object (" + std::to_string(owner.first) + ", " +
                       std::to_string(owner.second) +
                       ") without its object record (the library cannot reach them)");
    }
  }
}

}  // namespace xferdb_tool
