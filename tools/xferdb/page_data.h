// SPDX-License-Identifier: MIT
// The data of view's page: what a walk over the record headers finds (the
// figures, the problems, every record in file order, the damaged stretches)
// and what the library shows (the objects of each type and their attributes
// in walk order, with their values), written as one JSON text.
//
// The JSON is meant to sit inside a <script type="application/json"> block:
// every '<', '>' and '&' in it is written as a \u escape, so no value can
// close the block or open a comment. Values are written in base64.
#ifndef XFERDB_TOOLS_PAGE_DATA_H_
#define XFERDB_TOOLS_PAGE_DATA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "file_figures.h"
#include "file_problems.h"
#include "raw_file.h"

namespace xferdb_tool {

// A record as the page draws it; its offset follows from the one before.
struct page_record {
  uint16_t header_size = 0;
  uint16_t flags = 0;
  uint32_t data_size = 0;
  uint32_t type = 0, id = 0, attribute = 0;
};

struct page_damage {
  int64_t offset = 0;
  int64_t resume = 0;
  uint32_t next_record = 0;  // index of the record after the stretch
  std::string description;
};

// An object in walk order: its object record and its attribute records in
// walk order (indices into records).
struct page_object {
  uint32_t record = 0;
  std::vector<uint32_t> attributes;
};

struct page_type {
  uint32_t type = 0;
  std::vector<page_object> objects;
  bool zero_id_attributes = false;  // its object 0 has attributes that cannot be read apart
};

struct page_data {
  static constexpr uint32_t kValueBytesKept = 4096;

  std::string file_name;
  int64_t length = 0;
  odb::odb_file_header header{};
  file_figures figures;
  std::vector<file_problem> problems;
  std::vector<page_record> records;
  std::vector<page_damage> damages;
  std::vector<page_type> types;
  // The attributes' values in the order of types, objects and attributes
  // above, at most kValueBytesKept bytes of each, one after another; the
  // end of each in value_ends.
  std::vector<uint8_t> value_bytes;
  std::vector<size_t> value_ends;
};

// Collects the records, damaged stretches, figures and problems of one walk.
class page_walker : public record_visitor {
 public:
  page_walker(raw_file& file, page_data& data);
  void record(const raw_record& r) override;
  void damaged(const damage& d) override;
  void finish() { problems_.finish(); }
  problem_finder& problems() { return problems_; }

 private:
  page_data& data_;
  problem_finder problems_;
};

// The JSON text of the data (see above for its escaping).
std::string page_json(const page_data& data);

// base64 of the bytes, with padding, appended to out.
void append_base64(std::string& out, const uint8_t* p, size_t n);
// A JSON string literal of the text, '<', '>' and '&' escaped as well.
std::string json_string(const std::string& text);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_PAGE_DATA_H_
