// SPDX-License-Identifier: MIT
#include "xferdb/file/file_format.h"

#include <cstring>

namespace odb {

// Converts file and record headers between structs and packed little-endian bytes, and builds and
// checks the file header. The encoder and decoder of each header use the same offsets, so a change
// to one needs the same change in the other. Decoding accepts any bytes; judging a file header is
// left to odb_file_header_is_valid, which takes the decoded struct.
odb_file_header odb_new_file_header() {
  odb_file_header header{};
  std::memcpy(header.signature, ODB_FILE_SIGNATURE, sizeof header.signature);
  header.header_size = ODB_FILE_HEADER_SIZE;
  header.version = ODB_FILE_VERSION;
  return header;
}

void odb_encode_file_header(const odb_file_header& header, uint8_t out[ODB_FILE_HEADER_SIZE]) {
  std::memcpy(out, header.signature, 16);
  odb_put_u16(out + 16, header.header_size);
  odb_put_u16(out + 18, header.version);
  // The fields end at 16 + 2 + 2 + 128 = 148, so every byte of out is written.
  std::memcpy(out + 20, header.reserved, 128);
}

odb_file_header odb_decode_file_header(const uint8_t in[ODB_FILE_HEADER_SIZE]) {
  odb_file_header header{};
  std::memcpy(header.signature, in, 16);
  header.header_size = odb_get_u16(in + 16);
  header.version = odb_get_u16(in + 18);
  std::memcpy(header.reserved, in + 20, 128);
  return header;
}

// Only the high byte of the version counts: 0x0100 and 0x01FF pass, 0x0200 does not.
bool odb_file_header_is_valid(const odb_file_header& header) {
  return std::memcmp(header.signature, ODB_FILE_SIGNATURE, 16) == 0 &&
         (header.version >> 8) == 1;
}

// Three 16-bit fields fill bytes 0 to 5 and four 32-bit fields bytes 6 to 21, leaving no byte of
// out unset.
void odb_encode_record_header(const odb_record_header& header,
                              uint8_t out[ODB_RECORD_HEADER_SIZE]) {
  odb_put_u16(out + ODB_RECORD_TAG_AT, header.tag);
  odb_put_u16(out + ODB_RECORD_HEADER_SIZE_AT, header.header_size);
  odb_put_u16(out + ODB_RECORD_FLAGS_AT, header.flags);
  odb_put_u32(out + ODB_RECORD_OBJECT_TYPE_AT, header.object_type);
  odb_put_u32(out + ODB_RECORD_OBJECT_ID_AT, header.object_id);
  odb_put_u32(out + ODB_RECORD_ATTRIBUTE_ID_AT, header.attribute_id);
  odb_put_u32(out + ODB_RECORD_DATA_SIZE_AT, header.data_size);
}

odb_record_header odb_decode_record_header(const uint8_t in[ODB_RECORD_HEADER_SIZE]) {
  odb_record_header header{};
  header.tag = odb_get_u16(in + ODB_RECORD_TAG_AT);
  header.header_size = odb_get_u16(in + ODB_RECORD_HEADER_SIZE_AT);
  header.flags = odb_get_u16(in + ODB_RECORD_FLAGS_AT);
  header.object_type = odb_get_u32(in + ODB_RECORD_OBJECT_TYPE_AT);
  header.object_id = odb_get_u32(in + ODB_RECORD_OBJECT_ID_AT);
  header.attribute_id = odb_get_u32(in + ODB_RECORD_ATTRIBUTE_ID_AT);
  header.data_size = odb_get_u32(in + ODB_RECORD_DATA_SIZE_AT);
  return header;
}

}  // namespace odb
