// SPDX-License-Identifier: MIT
// The on-disk layout of a database file.
//
// A file is a 148-byte file header followed by records back to back up to the
// end of the file. A record is a 22-byte record header followed by its data.
// Every field is little-endian and nothing is aligned or padded; headers are
// encoded and decoded field by field, never copied as raw memory, so the
// layout is the same whatever the host's byte order.
#ifndef XFERDB_FILE_FILE_FORMAT_H_
#define XFERDB_FILE_FILE_FORMAT_H_

#include <cstdint>

namespace odb {

inline constexpr char ODB_FILE_SIGNATURE[16] = {'M', 'o', 'r', 'v', 'a', 'n', 'e', 'l',
                                               ' ', 'X', 'f', 'e', 'r', ' ', 'D', 'B'};
inline constexpr uint16_t ODB_FILE_HEADER_SIZE = 148;
inline constexpr uint16_t ODB_FILE_VERSION = 0x0100;
inline constexpr uint16_t ODB_RECORD_HEADER_SIZE = 22;
inline constexpr uint16_t ODB_BLOCK_TAG = 0x5BFB;
inline constexpr uint16_t ODB_RECORD_DELETED = 0x0001;
// Where each field of a record header lies in its 22 bytes.
inline constexpr uint32_t ODB_RECORD_TAG_AT = 0;
inline constexpr uint32_t ODB_RECORD_HEADER_SIZE_AT = 2;
inline constexpr uint32_t ODB_RECORD_FLAGS_AT = 4;
inline constexpr uint32_t ODB_RECORD_OBJECT_TYPE_AT = 6;
inline constexpr uint32_t ODB_RECORD_OBJECT_ID_AT = 10;
inline constexpr uint32_t ODB_RECORD_ATTRIBUTE_ID_AT = 14;
inline constexpr uint32_t ODB_RECORD_DATA_SIZE_AT = 18;
// Greatest file length and greatest end of any record: positions are signed
// 32-bit values.
inline constexpr int64_t ODB_MAX_FILE_SIZE = 0x7FFFFFFF;

struct odb_file_header {
  char signature[16];
  uint16_t header_size;
  uint16_t version;
  uint8_t reserved[128];
};

struct odb_record_header {
  uint16_t tag;
  uint16_t header_size;
  uint16_t flags;
  uint32_t object_type;
  uint32_t object_id;
  uint32_t attribute_id;
  uint32_t data_size;
};

// A header as written by a new file: signature, 148, 0x0100, zeros.
odb_file_header odb_new_file_header();

void odb_encode_file_header(const odb_file_header& header, uint8_t out[ODB_FILE_HEADER_SIZE]);
odb_file_header odb_decode_file_header(const uint8_t in[ODB_FILE_HEADER_SIZE]);

// True when the signature matches in all 16 bytes and the major version is 1.
bool odb_file_header_is_valid(const odb_file_header& header);

void odb_encode_record_header(const odb_record_header& header,
                              uint8_t out[ODB_RECORD_HEADER_SIZE]);
odb_record_header odb_decode_record_header(const uint8_t in[ODB_RECORD_HEADER_SIZE]);

// Little-endian field access.
inline void odb_put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void odb_put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t odb_get_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t odb_get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace odb

#endif  // XFERDB_FILE_FILE_FORMAT_H_
