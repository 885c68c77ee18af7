// SPDX-License-Identifier: MIT
// The bytes of a database file: the file header and the record header as
// encoded and decoded field by field, and what the library writes into a new
// file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "xferdb/file/file_format.h"

using namespace odb_test;

namespace {

// The 148 bytes of a new file, spelled out: signature, header size 148 (94 00),
// version 0x0100 (00 01), 128 zero bytes.
bytes literal_new_file() {
  // The literal has 16 characters and its terminating null is not copied, so it fills bytes 0 to
  // 15 and the parts add up to 16 + 2 + 2 + 128 = 148.
  const std::string signature = "Morvanel Xfer DB";
  bytes b(signature.begin(), signature.end());
  b.push_back(0x94);
  b.push_back(0x00);
  b.push_back(0x00);
  b.push_back(0x01);
  b.insert(b.end(), 128, 0x00);
  return b;
}

}  // namespace

TEST(FileFormat, NewDatabaseFileIsExactlyTheHeader) {
  scratch_dir dir;
  const std::string path = dir.file("new.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  // The close comes before the read because the library may hold written bytes in a buffer until
  // it flushes them.
  ASSERT_EQ(ODB_close(db), ODB_OK);
  const bytes content = read_file(path);
  ASSERT_EQ(content.size(), 148u);
  EXPECT_EQ(content, literal_new_file());
}

TEST(FileFormat, NewFileHeaderEncodesToTheLiteralBytes) {
  uint8_t out[odb::ODB_FILE_HEADER_SIZE];
  // Filling the buffer with 0xCC first makes a byte the encoder skips show up as 0xCC. Without it,
  // a skipped reserved byte could hold 0 by chance and pass.
  std::memset(out, 0xCC, sizeof out);
  odb::odb_encode_file_header(odb::odb_new_file_header(), out);
  EXPECT_EQ(bytes(out, out + sizeof out), literal_new_file());
}

TEST(FileFormat, FileHeaderFieldsAreLittleEndianAtTheirOffsets) {
  odb::odb_file_header header{};
  const char signature[17] = "ABCDEFGHIJKLMNOP";
  std::memcpy(header.signature, signature, 16);
  header.header_size = 0x1234;
  header.version = 0xA1B2;
  // The values run from 1 to 128, so none equals the 0xCC fill or the zero of an unset field, and
  // a shift by one byte fails the check.
  for (int i = 0; i < 128; ++i) header.reserved[i] = static_cast<uint8_t>(i + 1);

  uint8_t out[odb::ODB_FILE_HEADER_SIZE];
  std::memset(out, 0xCC, sizeof out);
  odb::odb_encode_file_header(header, out);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>('A' + i)) << "byte " << i;
  EXPECT_EQ(out[16], 0x34);
  EXPECT_EQ(out[17], 0x12);
  EXPECT_EQ(out[18], 0xB2);
  EXPECT_EQ(out[19], 0xA1);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(out[20 + i], i + 1) << "byte " << 20 + i;

  // Decoding bytes where every field has distinct bytes gives each field back
  // from its own offset, low byte first.
  uint8_t in[odb::ODB_FILE_HEADER_SIZE];
  // The 148 values differ from one another although they wrap: byte 127 is 0xFF and byte 128 is
  // 0x00. Bytes 16 and 17 are 0x90 and 0x91, which read low byte first give 0x9190.
  for (int i = 0; i < 148; ++i) in[i] = static_cast<uint8_t>(0x80 + i);
  const odb::odb_file_header decoded = odb::odb_decode_file_header(in);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(decoded.signature[i]), 0x80 + i) << "signature " << i;
  }
  EXPECT_EQ(decoded.header_size, 0x9190);
  EXPECT_EQ(decoded.version, 0x9392);
  for (int i = 0; i < 128; ++i) {
    // The cast repeats the wrap of the input: at i = 108 the sum is 256 and the stored byte is 0.
    EXPECT_EQ(decoded.reserved[i], static_cast<uint8_t>(0x80 + 20 + i)) << "reserved " << i;
  }

  // And encoding what was decoded gives the same bytes.
  uint8_t again[odb::ODB_FILE_HEADER_SIZE];
  odb::odb_encode_file_header(decoded, again);
  EXPECT_EQ(bytes(again, again + 148), bytes(in, in + 148));
}

TEST(FileFormat, RecordHeaderFieldsAreLittleEndianAtTheirOffsets) {
  odb::odb_record_header header{};
  // Three 2-byte fields and four 4-byte fields make 22 bytes, at offsets 0, 2, 4, 6, 10, 14 and
  // 18. No byte value occurs twice, so a swapped byte or field changes the output.
  header.tag = 0x5BFB;
  header.header_size = 0x0102;
  header.flags = 0x0304;
  header.object_type = 0x05060708;
  header.object_id = 0x090A0B0C;
  header.attribute_id = 0x0D0E0F10;
  header.data_size = 0x11121314;

  uint8_t out[odb::ODB_RECORD_HEADER_SIZE];
  std::memset(out, 0xCC, sizeof out);
  odb::odb_encode_record_header(header, out);
  const bytes expected = {0xFB, 0x5B, 0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0C,
                          0x0B, 0x0A, 0x09, 0x10, 0x0F, 0x0E, 0x0D, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(bytes(out, out + sizeof out), expected);

  uint8_t in[odb::ODB_RECORD_HEADER_SIZE];
  for (int i = 0; i < 22; ++i) in[i] = static_cast<uint8_t>(0xA0 + i);
  const odb::odb_record_header decoded = odb::odb_decode_record_header(in);
  EXPECT_EQ(decoded.tag, 0xA1A0);
  EXPECT_EQ(decoded.header_size, 0xA3A2);
  EXPECT_EQ(decoded.flags, 0xA5A4);
  EXPECT_EQ(decoded.object_type, 0xA9A8A7A6u);
  EXPECT_EQ(decoded.object_id, 0xADACABAAu);
  EXPECT_EQ(decoded.attribute_id, 0xB1B0AFAEu);
  EXPECT_EQ(decoded.data_size, 0xB5B4B3B2u);

  uint8_t again[odb::ODB_RECORD_HEADER_SIZE];
  odb::odb_encode_record_header(decoded, again);
  EXPECT_EQ(bytes(again, again + 22), bytes(in, in + 22));
}

TEST(FileFormat, HeaderValidityLooksAtSignatureAndMajorVersionOnly) {
  struct header_case {
    const char* name;
    int byte;       // byte of the encoded header to change, -1 for none
    uint8_t value;  // its new value
    bool valid;
  };
  // The version is stored as 00 01 in bytes 18 and 19, so 0xFF in byte 18 gives 0x01FF, which is
  // still accepted, while 2 or 0 in byte 19 gives 0x0200 or 0x0000 and is refused. Header size 0
  // needs only byte 16 cleared, since byte 17 is 0 already.
  const header_case cases[] = {
      {"as written", -1, 0, true},
      {"first signature letter lower case", 0, 'm', false},
      {"last signature letter lower case", 15, 'b', false},
      {"signature space replaced", 8, '_', false},
      {"minor version ff", 18, 0xFF, true},
      {"major version 2", 19, 0x02, false},
      {"major version 0", 19, 0x00, false},
      {"header size 0", 16, 0x00, true},
      {"reserved byte set", 147, 0xFF, true},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t raw[odb::ODB_FILE_HEADER_SIZE];
    odb::odb_encode_file_header(odb::odb_new_file_header(), raw);
    if (c.byte >= 0) raw[c.byte] = c.value;
    EXPECT_EQ(odb::odb_file_header_is_valid(odb::odb_decode_file_header(raw)), c.valid);
  }
}

// The object record of type 2, id 1 appended to a new file sits at 148..169.
TEST(FileFormat, ObjectRecordAppendedToANewFile) {
  scratch_dir dir;
  const std::string path = dir.file("object.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_import(db, 2, 1, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);

  // After the tag come header size 22 (16 00), flags 0, type 2, id 1, attribute id 0xFFFFFFFF,
  // which marks the object record itself, and data size 0. With no data the record is its header
  // alone.
  const bytes expected =
      concat({literal_new_file(), {0xFB, 0x5B, 0x16, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
                                   0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}});
  EXPECT_EQ(read_file(path), expected);
}

// An attribute record of 3 data bytes spans 25 bytes; deleting it rewrites the
// same 25 bytes as a free slot and leaves the length alone.
TEST(FileFormat, DeletedAttributeRecordBytes) {
  scratch_dir dir;
  const std::string path = dir.file("deleted.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_import(db, 2, 1, &ctx), ODB_OK);
  const uint8_t value[3] = {0x41, 0x42, 0x43};
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 9, 0, value, 3), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);

  const bytes object = record(2, 1, ODB_ATTR_OBJECT, {});
  const bytes live = {0xFB, 0x5B, 0x16, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                      0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x41, 0x42, 0x43};
  ASSERT_EQ(read_file(path), concat({literal_new_file(), object, live}));

  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  ASSERT_EQ(ODB_obj_create_ctx(db, 2, 1, 0, &ctx), ODB_OK);
  // A null value with size 0 deletes the attribute; an empty value is stored by passing size 0
  // with a pointer that is not null.
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 9, 0, nullptr, 0), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);

  // The flags become 1 and the 12 bytes of type, id and attribute id are cleared, but the data
  // size stays 3, because a walk over the records needs it to find the next one. The sum is 6 + 12
  // + 4 + 3 = 25.
  bytes deleted = {0xFB, 0x5B, 0x16, 0x00, 0x01, 0x00};
  deleted.insert(deleted.end(), 12, 0x00);
  deleted.insert(deleted.end(), {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(deleted.size(), 25u);
  EXPECT_EQ(read_file(path), concat({literal_new_file(), object, deleted}));
}
