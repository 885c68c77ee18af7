// SPDX-License-Identifier: MIT
// The problems of a database file that check prints and view shows, found
// during a walk over its records (raw_file.h), each with its offset.
//
// Errors are what makes an open fail: a record without its tag, one that
// cannot advance, one that runs past the end, stray bytes at the end.
// Warnings are what an open accepts but the library never writes.
#ifndef XFERDB_TOOLS_FILE_PROBLEMS_H_
#define XFERDB_TOOLS_FILE_PROBLEMS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "raw_file.h"
#include "xferdb/xferdb.h"

namespace xferdb_tool {

struct file_problem {
  bool error = false;
  int64_t offset = 0;
  std::string text;    // an error's ends with the code an open fails with
  std::string detail;  // errors: the stretch that cannot be read as records
};

// Called for each problem as it is found, in file order; the attributes
// without their object record come last, from finish().
using problem_sink = std::function<void(const file_problem&)>;

class problem_finder : public record_visitor {
 public:
  problem_finder(raw_file& file, problem_sink sink) : file_(file), sink_(std::move(sink)) {}

  // The warning of a file header the open accepts: a header_size other
  // than 148. Call before the walk.
  void file_header(const header_info& header);
  void record(const raw_record& r) override;
  void damaged(const damage& d) override;
  // After the walk: attributes whose object has no live object record.
  void finish();

  int errors() const { return errors_; }
  int warnings() const { return warnings_; }
  // The code the library's open should fail with: that of the first error.
  uint32_t first_open_result() const { return first_open_result_; }

 private:
  using key = std::tuple<uint32_t, uint32_t, uint32_t>;
  void warn(int64_t offset, const std::string& text);

  raw_file& file_;
  problem_sink sink_;
  int errors_ = 0;
  int warnings_ = 0;
  uint32_t first_open_result_ = ODB_OK;
  std::map<key, int64_t> live_keys_;  // first offset of each live key
  std::map<std::pair<uint32_t, uint32_t>, int64_t> attribute_owners_;  // first attribute offset
  std::map<std::pair<uint32_t, uint32_t>, bool> objects_;
};

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_FILE_PROBLEMS_H_
