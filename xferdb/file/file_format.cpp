#include "xferdb/file/file_format.h"

#include <cstring>

namespace odb {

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

bool odb_file_header_is_valid(const odb_file_header& header) {
  return std::memcmp(header.signature, ODB_FILE_SIGNATURE, 16) == 0 &&
         (header.version >> 8) == 1;
}

void odb_encode_record_header(const odb_record_header& header,
                              uint8_t out[ODB_RECORD_HEADER_SIZE]) {
  odb_put_u16(out + 0, header.tag);
  odb_put_u16(out + 2, header.header_size);
  odb_put_u16(out + 4, header.flags);
  odb_put_u32(out + 6, header.object_type);
  odb_put_u32(out + 10, header.object_id);
  odb_put_u32(out + 14, header.attribute_id);
  odb_put_u32(out + 18, header.data_size);
}

odb_record_header odb_decode_record_header(const uint8_t in[ODB_RECORD_HEADER_SIZE]) {
  odb_record_header header{};
  header.tag = odb_get_u16(in + 0);
  header.header_size = odb_get_u16(in + 2);
  header.flags = odb_get_u16(in + 4);
  header.object_type = odb_get_u32(in + 6);
  header.object_id = odb_get_u32(in + 10);
  header.attribute_id = odb_get_u32(in + 14);
  header.data_size = odb_get_u32(in + 18);
  return header;
}

}  // namespace odb
