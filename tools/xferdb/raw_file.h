// SPDX-License-Identifier: MIT
// Reading a database file without the library: the file header, and the
// records walked with the same rules as the library's open, in blocks. Used
// where the library refuses a file (check, salvage) and for what its
// interface does not tell (which types exist, deleted records, file order).
//
// Everything read is untrusted: every size and offset is checked against the
// file's length before use.
#ifndef XFERDB_TOOLS_RAW_FILE_H_
#define XFERDB_TOOLS_RAW_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "xferdb/file/file_format.h"
#include "xferdb/xferdb.h"

namespace xferdb_tool {

// A file opened for reading, read through one block buffer.
class raw_file {
 public:
  raw_file() = default;
  ~raw_file();
  raw_file(const raw_file&) = delete;
  raw_file& operator=(const raw_file&) = delete;

  // False with the reason in `why` when the file cannot be opened or measured.
  bool open(const std::string& path, std::string& why);
  int64_t length() const { return length_; }

  // The n bytes at offset, n at most kBlockSize, inside the file; null when
  // they are not all in the file or cannot be read. The pointer stays valid
  // until the next call.
  const uint8_t* bytes_at(int64_t offset, uint32_t n);
  // Copies n bytes at offset into out (any n); false when they cannot be read.
  bool read(int64_t offset, uint8_t* out, uint64_t n);
  // Whether the n bytes at offset are all zero; false also when unreadable.
  bool all_zero(int64_t offset, uint64_t n, bool& readable);

  static constexpr uint32_t kBlockSize = 64 * 1024;

 private:
  std::FILE* file_ = nullptr;
  int64_t length_ = 0;
  std::vector<uint8_t> block_;
  int64_t block_start_ = 0;
  int64_t block_length_ = 0;
};

// What is wrong with the file header, in the order the library's open tests.
enum class header_problem {
  none,
  short_file,       // fewer than 148 bytes: ODB_E_READ
  bad_signature,    // ODB_E_BAD_FORMAT
  bad_version,      // major version not 1: ODB_E_BAD_FORMAT
  too_long,         // 2^31 bytes or more: ODB_E_BAD_FORMAT
  header_past_end,  // header_size beyond the end of the file: ODB_E_BAD_FORMAT
};

struct header_info {
  header_problem problem = header_problem::none;
  odb::odb_file_header header{};
  uint32_t open_result = 0;  // what the library's open answers for this header
  int64_t offset = 0;        // of the field at fault
  std::string description;   // the problem in words (empty when none)
};
header_info read_header(raw_file& file);

// One record of the walk.
struct raw_record {
  int64_t offset = 0;
  int64_t data_offset = 0;
  int64_t end = 0;  // offset of the byte after its data
  odb::odb_record_header header{};
  bool live() const { return (header.flags & odb::ODB_RECORD_DELETED) == 0; }
  bool is_object() const { return header.attribute_id == ODB_ATTR_OBJECT; }
};

// Why the walk could not go on at an offset.
enum class damage_kind {
  short_record_header,  // fewer than 22 bytes left: ODB_E_READ
  no_tag,               // ODB_E_BAD_RECORD
  cannot_advance,       // header_size + data_size is 0: ODB_E_BAD_RECORD
  past_end,             // the data runs past the end of the file: ODB_E_BAD_RECORD
};

// A stretch of the file that cannot be read as records: [offset, resume).
// resume is the next plausible record found after it, or the file's length.
struct damage {
  int64_t offset = 0;
  int64_t resume = 0;
  damage_kind kind = damage_kind::no_tag;
  uint32_t open_result = 0;
  std::string description;
};

class record_visitor {
 public:
  virtual ~record_visitor() = default;
  // Every whole record, in file order.
  virtual void record(const raw_record&) {}
  // Every damaged stretch, in file order, between the records around it.
  virtual void damaged(const damage&) {}
  // Work done so far, in bytes of the file.
  virtual void position(int64_t) {}
};

// Walks the records from `start` (the header's header_size) to the end of the
// file the way an open does. Where an open would stop, the stretch is reported
// and the walk looks on for the next plausible record (its tag, a 22-byte
// header, flags and key as the library writes them, and its data within the
// file) and goes on from there. Returns the number of damaged stretches.
int walk_records(raw_file& file, int64_t start, record_visitor& visitor);

// Whether a record header at offset looks like one the library wrote.
bool plausible_record(const odb::odb_record_header& h, int64_t offset, int64_t length);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_RAW_FILE_H_
