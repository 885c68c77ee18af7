// Shared helpers for the tests: scratch files, file bytes, and hand-built
// database images.
#ifndef XFERDB_TESTS_TEST_SUPPORT_H_
#define XFERDB_TESTS_TEST_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "xferdb/xferdb.h"

namespace odb_test {

using bytes = std::vector<uint8_t>;

// A fresh, empty folder for one test, removed with everything in it when the
// object goes away. path() ends without a separator.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  // path() + separator + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& content);
bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);

// The 148 bytes of a new file header.
bytes new_file_header();
// A record header (22 bytes) with the given fields, little-endian.
bytes record_header(uint32_t object_type, uint32_t object_id, uint32_t attribute_id,
                    uint32_t data_size, uint16_t flags = 0, uint16_t header_size = 22,
                    uint16_t tag = 0x5BFB);
// A whole record: its header then the data.
bytes record(uint32_t object_type, uint32_t object_id, uint32_t attribute_id,
             const bytes& data, uint16_t flags = 0);
bytes concat(std::initializer_list<bytes> parts);

void put_u16(bytes& b, std::size_t offset, uint16_t v);
void put_u32(bytes& b, std::size_t offset, uint32_t v);
uint16_t get_u16(const bytes& b, std::size_t offset);
uint32_t get_u32(const bytes& b, std::size_t offset);

// ODB_init with a plain path and flags; returns the code, the handle through db.
uint32_t open_db(const std::string& path, uint32_t flags, odb_database** db);

// The path in UTF-16, as ODB_init_w takes it.
std::basic_string<odb_wchar> widen(const std::string& utf8);

// The full path of the running test executable.
std::string executable_path();

}  // namespace odb_test

#endif  // XFERDB_TESTS_TEST_SUPPORT_H_
