// SPDX-License-Identifier: MIT
// Database files written directly, byte by byte as docs/format.md lays them
// out, for the benchmarks that need files larger than a build through the
// library would make in reasonable time: one object type, objects 1 to N,
// each object's own record (no data) followed by its attributes 1 to K of 8
// bytes (the object id, then the attribute id, little-endian), every record
// with a 22-byte header. Uses the library's encoder of the on-disk layout
// (xferdb/file/file_format.cpp, compiled into the program).
#ifndef XFERDB_BENCH_GENERATED_FILE_H_
#define XFERDB_BENCH_GENERATED_FILE_H_

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xferdb/file/file_format.h"
#include "xferdb/xferdb.h"

namespace xferdb_bench {

inline constexpr uint32_t kGeneratedType = 1;
inline constexpr uint32_t kGeneratedValueSize = 8;

// The length of the file of `objects` objects with `attributes` attributes.
inline uint64_t generated_file_length(uint64_t objects, uint32_t attributes) {
  return odb::ODB_FILE_HEADER_SIZE + objects * odb::ODB_RECORD_HEADER_SIZE +
         objects * attributes * (odb::ODB_RECORD_HEADER_SIZE + kGeneratedValueSize);
}

// Writes the file in writes of 4 MiB. Returns an empty string, or what failed.
inline std::string write_generated_file(const std::string& path, uint64_t objects,
                                        uint32_t attributes) {
  if (generated_file_length(objects, attributes) > static_cast<uint64_t>(odb::ODB_MAX_FILE_SIZE) ||
      objects > UINT32_MAX - 1)
    return "the file of " + std::to_string(objects) + " objects would pass 2^31 - 1 bytes";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "cannot create " + path + ": " + std::strerror(errno);
  std::setvbuf(f, nullptr, _IONBF, 0);
  // Room for one whole object past the flush mark.
  constexpr std::size_t kBuffer = std::size_t{4} << 20;
  std::vector<uint8_t> buffer(kBuffer + 4096);
  std::size_t used = 0;
  std::string error;
  auto flush = [&] {
    if (used != 0 && error.empty() && std::fwrite(buffer.data(), 1, used, f) != used)
      error = "cannot write " + path + ": " + std::strerror(errno);
    used = 0;
  };
  odb::odb_encode_file_header(odb::odb_new_file_header(), buffer.data());
  used = odb::ODB_FILE_HEADER_SIZE;
  odb::odb_record_header header{};
  header.tag = odb::ODB_BLOCK_TAG;
  header.header_size = odb::ODB_RECORD_HEADER_SIZE;
  header.object_type = kGeneratedType;
  for (uint64_t i = 1; i <= objects && error.empty(); ++i) {
    if (used >= kBuffer) flush();
    header.object_id = static_cast<uint32_t>(i);
    header.attribute_id = ODB_ATTR_OBJECT;
    header.data_size = 0;
    odb::odb_encode_record_header(header, buffer.data() + used);
    used += odb::ODB_RECORD_HEADER_SIZE;
    for (uint32_t a = 1; a <= attributes; ++a) {
      header.attribute_id = a;
      header.data_size = kGeneratedValueSize;
      odb::odb_encode_record_header(header, buffer.data() + used);
      used += odb::ODB_RECORD_HEADER_SIZE;
      odb::odb_put_u32(buffer.data() + used, header.object_id);
      odb::odb_put_u32(buffer.data() + used + 4, a);
      used += kGeneratedValueSize;
    }
  }
  flush();
  if (std::fclose(f) != 0 && error.empty()) error = "cannot close " + path;
  return error;
}

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_GENERATED_FILE_H_
