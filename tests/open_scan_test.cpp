// SPDX-License-Identifier: MIT
// Opening a database file: the checks of the file header and the load scan
// that builds the index, on files built byte by byte. Every value read from a
// file is untrusted; a damaged file must fail the open with the right code,
// leave the file as it was and hand out no handle.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "xferdb/index/record_index.h"
#include "xferdb/store/database.h"

using namespace odb_test;

namespace {

// Never dereferenced: tells whether a failed call wrote its handle output.
odb_database* const kUntouched = reinterpret_cast<odb_database*>(static_cast<uintptr_t>(0x5A5A5A50));

using offsets = std::vector<std::pair<int32_t, int32_t>>;  // (record offset, data offset)

// The index of an open handle in file order: (record offset, data offset).
offsets index_in_file_order(odb_database* db) {
  // The index links its entries from the last record back to the first, so the walk below collects
  // them in reverse.
  offsets list_order;
  for (const odb::odb_record_entry* e = odb::odb_index_head(db->records); e != nullptr;
       e = odb::odb_index_next(db->records, *e)) {
    list_order.emplace_back(e->record_offset, odb::odb_data_offset(*e));
  }
  // Reverse iterators turn the list round, so expected offsets can be written as they lie in the
  // file.
  return offsets(list_order.rbegin(), list_order.rend());
}

// Patches the two 16-bit fields at offsets 16 and 18 and leaves the length at 148 bytes. A caller
// that passes a larger header size must add the bytes up to it, as the cases with 200 do with 52
// bytes of filler.
bytes header_with(uint16_t header_size, uint16_t version = 0x0100) {
  bytes b = new_file_header();
  put_u16(b, 16, header_size);
  put_u16(b, 18, version);
  return b;
}

// Works on its own copy, so one good header can serve many cases. at() throws on an offset outside
// the buffer instead of writing past it.
bytes with_byte(bytes b, std::size_t offset, uint8_t value) {
  b.at(offset) = value;
  return b;
}

bytes filled(std::size_t n, uint8_t value) { return bytes(n, value); }

// An object record carries no data and takes just the 22 bytes of its header. Placed right after
// the file header it covers 148..169, which is why so many cases expect the entry {148, 170} and a
// next record at 170.
bytes object_record(uint32_t type, uint32_t id) { return record(type, id, ODB_ATTR_OBJECT, {}); }

// One file image and the result its open must give. For a failing open the entries stay empty and
// are not compared.
struct damaged_case {
  const char* name;
  bytes content;
  uint32_t code;
  offsets entries;  // in file order, when the open succeeds
};

// Builds the table for DamagedFiles. Offsets in the expected entries follow from two sums: data
// offset = record offset + record header size, and next record = data offset + data size. With h,
// obj and attr3 in a row, attr3 starts at 170, its data at 192, and the next record at 195.
std::vector<damaged_case> damaged_cases() {
  const bytes h = new_file_header();
  const bytes obj = object_record(5, 1);
  const bytes attr3 = record(5, 1, 7, {1, 2, 3});
  std::vector<damaged_case> c;

  // File header.
  c.push_back({"empty file", {}, ODB_E_READ, {}});
  // One byte short of a whole file header, so the failure is a short read and not a format error.
  c.push_back({"147 bytes", bytes(h.begin(), h.begin() + 147), ODB_E_READ, {}});
  // The scan starts at 148, which is also the end of the file: an empty index is a valid result.
  c.push_back({"header only", h, ODB_OK, {}});
  // The signature fills bytes 0..15. Changing its first and its last byte in turn shows that the
  // comparison covers both ends and respects case.
  c.push_back({"signature first letter lower case", with_byte(h, 0, 'm'), ODB_E_BAD_FORMAT, {}});
  c.push_back({"signature last letter lower case", with_byte(h, 15, 'b'), ODB_E_BAD_FORMAT, {}});
  c.push_back({"signature with a terminator in its last byte", with_byte(h, 15, 0),
               ODB_E_BAD_FORMAT, {}});
  // The high byte decides: 0x01FF passes with an unknown low byte, while 0x0200 fails. 0x0001 and
  // 0xFF01 are accepted versions with their bytes swapped, so they catch a field read in the wrong
  // byte order.
  c.push_back({"version 0x01FF", header_with(148, 0x01FF), ODB_OK, {}});
  c.push_back({"version 0x0200", header_with(148, 0x0200), ODB_E_BAD_FORMAT, {}});
  c.push_back({"version 0x0001", header_with(148, 0x0001), ODB_E_BAD_FORMAT, {}});
  c.push_back({"version 0x0000", header_with(148, 0x0000), ODB_E_BAD_FORMAT, {}});
  c.push_back({"version 0xFF01", header_with(148, 0xFF01), ODB_E_BAD_FORMAT, {}});
  {
    bytes b = h;
    // Bytes 20..147 follow the version field. Their content must not influence the open.
    for (std::size_t i = 20; i < 148; ++i) b[i] = 0xFF;
    c.push_back({"reserved bytes all set", concat({b, obj}), ODB_OK, {{148, 170}}});
  }
  // A header size of 0 sends the scan to offset 0, where it meets the signature instead of a
  // record tag. The size itself passes the format check, hence the record error.
  c.push_back({"header size 0", concat({header_with(0), obj}), ODB_E_BAD_RECORD, {}});
  c.push_back({"header size 0, header only", header_with(0), ODB_E_BAD_RECORD, {}});
  // Bytes 148..199 hold what looks like a whole record; the scan must not see it.
  c.push_back({"header size 200, first record at 200",
               concat({header_with(200), record(9, 9, 9, filled(30, 0xEE)), obj}), ODB_OK,
               {{200, 222}}});
  c.push_back({"header size 200, filler before the first record",
               concat({header_with(200), filled(52, 0xAA), obj}), ODB_OK, {{200, 222}}});
  // The first record may even lie inside the 148 bytes of the file header.
  {
    bytes b = header_with(20);
    // The data size of 106 makes this record end where the file header does: 20 + 22 + 106 = 148.
    // The walk then lands exactly on obj.
    const bytes inner = record_header(0, 0, 0, 106);
    std::copy(inner.begin(), inner.end(), b.begin() + 20);
    c.push_back({"header size 20, a record in the reserved bytes", concat({b, obj}), ODB_OK,
                 {{20, 42}, {148, 170}}});
  }
  // The first record may start at the end of the file but not beyond it: 149 is refused for a file
  // of 148 bytes, while 170 for a file of 170 bytes, two cases below, opens with an empty index.
  c.push_back({"header size one past the end", header_with(149), ODB_E_BAD_FORMAT, {}});
  c.push_back({"header size 0xFFFF", concat({header_with(0xFFFF), obj}), ODB_E_BAD_FORMAT, {}});
  // The walk starts behind obj, so the object record is in the file but not in the index.
  c.push_back({"header size equal to the length", concat({header_with(170), obj}), ODB_OK, {}});

  // What follows the last record.
  c.push_back({"1 stray byte", concat({h, obj, filled(1, 0xFB)}), ODB_E_READ, {}});
  // Fewer than 22 bytes are left, so no record header can be read. The code is the read error
  // whatever the bytes hold, zeros included.
  c.push_back({"10 stray bytes", concat({h, obj, filled(10, 0)}), ODB_E_READ, {}});
  {
    const bytes empty_record = record_header(0, 0, 0, 0);
    // All but the last byte of a valid empty record: one byte more and the file would open, as the
    // case of 22 bytes below shows.
    c.push_back({"21 stray bytes", concat({h, obj, bytes(empty_record.begin(), empty_record.end() - 1)}),
                 ODB_E_READ, {}});
  }
  // Enough bytes for a record header this time, but without the tag, so the code changes from a
  // read error to a bad record.
  c.push_back({"22 zero bytes", concat({h, obj, filled(22, 0)}), ODB_E_BAD_RECORD, {}});
  c.push_back({"22 bytes that form an empty record", concat({h, obj, record_header(0, 0, 0, 0)}),
               ODB_OK, {{148, 170}, {170, 192}}});

  // Record headers.
  c.push_back({"records back to back", concat({h, obj, attr3, object_record(5, 2)}), ODB_OK,
               {{148, 170}, {170, 192}, {195, 217}}});
  // The data starts at 170 + 30 = 200, after the 8 filler bytes, and ends at 203 with the file.
  c.push_back({"record header size 30",
               concat({h, obj, record_header(5, 1, 7, 3, 0, 30), filled(8, 0xCD), {1, 2, 3}}),
               ODB_OK, {{148, 170}, {170, 200}}});
  // A header size below 22 is accepted as long as the walk moves on. Data starts at 148 + 10 =
  // 158, inside the 22 bytes just read, and its 12 bytes end at 170, the end of the file.
  c.push_back({"record header size 10, overlapping its data",
               concat({h, record_header(5, 1, 7, 12, 0, 10)}), ODB_OK, {{148, 158}}});
  c.push_back({"tag bytes swapped", concat({h, obj, record_header(5, 1, 7, 0, 0, 22, 0xFB5B)}),
               ODB_E_BAD_RECORD, {}});
  // Header size and data size are both 0, so the next record would be this one again. Without a
  // refusal the scan would loop forever.
  c.push_back({"record that cannot move the walk", concat({h, record_header(5, 1, 7, 0, 0, 0)}),
               ODB_E_BAD_RECORD, {}});
  c.push_back({"record that cannot move the walk, after a good one",
               concat({h, obj, record_header(5, 1, 7, 0, 0, 0), filled(10, 0)}), ODB_E_BAD_RECORD,
               {}});
  // The record ends at 170 + 22 + 4 = 196 in a file of 195 bytes.
  c.push_back({"data runs 1 byte past the end", concat({h, obj, record_header(5, 1, 7, 4), {1, 2, 3}}),
               ODB_E_BAD_RECORD, {}});
  c.push_back({"data runs past the end", concat({h, record_header(5, 1, 7, 10), filled(5, 1)}),
               ODB_E_BAD_RECORD, {}});
  c.push_back({"header size runs past the end", concat({h, obj, record_header(5, 1, 7, 0, 0, 100)}),
               ODB_E_BAD_RECORD, {}});
  // All 22 bytes can be read here, yet the record claims to end at 148 + 30 = 178 in a file of 170
  // bytes. The bound must therefore use the stated header size, not the bytes read.
  c.push_back({"header size 30 with only 22 bytes left",
               concat({h, record_header(5, 1, 7, 0, 0, 30)}), ODB_E_BAD_RECORD, {}});
  // In 32-bit arithmetic 170 + 0xFFFFFFFF wraps to 169, which lies inside the file and ahead of
  // 148. The sum has to be made in a wider type, or the size checked against what is left, to
  // notice it.
  c.push_back({"data size 0xFFFFFFFF", concat({h, record_header(5, 1, 7, 0xFFFFFFFF), filled(8, 0)}),
               ODB_E_BAD_RECORD, {}});
  // Here the 32-bit sum 192 + 0xFFFFFF00 comes out as -64 when taken as signed, a position before
  // the start of the file.
  c.push_back({"data size that wraps the position back", 
               concat({h, obj, record_header(5, 1, 7, 0xFFFFFF00), filled(8, 0)}), ODB_E_BAD_RECORD,
               {}});
  // Records are not aligned: one byte of data moves the next record to 170 + 22 + 1 = 193.
  c.push_back({"record at an odd offset",
               concat({h, obj, record(5, 1, 7, {0x42}), record(5, 1, 8, {1, 2})}), ODB_OK,
               {{148, 170}, {170, 192}, {193, 215}}});
  // A deleted record keeps its place in the index, and its 3 data bytes still count for finding
  // the record at 195.
  c.push_back({"deleted record in the middle",
               concat({h, obj, record(0, 0, 0, {0, 0, 0}, 0x0001), attr3}), ODB_OK,
               {{148, 170}, {170, 192}, {195, 217}}});
  return c;
}

}  // namespace

// Runs the whole table twice, writable and read-only, since both modes must give the same verdict.
// Each run gets its own directory and file, so no case sees what another left behind.
TEST(OpenScan, DamagedFiles) {
  for (const damaged_case& c : damaged_cases()) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_READ_ONLY)}) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? " (read-only)" : ""));
      scratch_dir dir;
      const std::string path = dir.file("case.xdb");
      write_file(path, c.content);

      // Starts at a value the call must replace: the API level is reported even when the open
      // fails.
      int32_t level = -1;
      odb_database* db = kUntouched;
      const uint32_t code = ODB_init(flags, path.c_str(), &level, &db, 0);
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(level, ODB_API_LEVEL);
      if (code == ODB_OK) {
        // These two stop the test before the handle is dereferenced below.
        ASSERT_NE(db, kUntouched);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(index_in_file_order(db), c.entries);
        // The expected values come from the raw bytes of the case, so the table needs no columns
        // for them.
        EXPECT_EQ(db->header_size, get_u16(c.content, 16));
        EXPECT_EQ(db->version, get_u16(c.content, 18));
        EXPECT_EQ(db->fresh, 0u);
        // Closing before the file is read back makes the comparison below cover the close as well.
        EXPECT_EQ(ODB_close(db), ODB_OK);
      } else {
        EXPECT_EQ(db, kUntouched);
      }
      // An open writes nothing, whether it succeeds or not.
      EXPECT_EQ(read_file(path), c.content);
    }
  }
}

TEST(OpenScan, IndexHoldsDeletedRecordsWithTheLastRecordAtItsHead) {
  scratch_dir dir;
  const std::string path = dir.file("deleted.xdb");
  // The records start at 148, 170, 195 and 221, with 0, 3, 4 and 1 bytes of data. Flags 0x0001 and
  // 0x0003 both mark a deleted record.
  const bytes content = concat({new_file_header(), object_record(5, 1),
                                record(0, 0, 0, {0, 0, 0}, 0x0001), record(5, 1, 7, {9, 8, 7, 6}),
                                record(0, 0, 0, {0}, 0x0003)});
  write_file(path, content);

  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  struct seen_entry {
    int32_t record_offset;
    uint16_t flags;
    uint32_t attribute_id;
    uint32_t data_size;
    // Lets EXPECT_EQ compare the two vectors entry by entry.
    bool operator==(const seen_entry&) const = default;
  };
  std::vector<seen_entry> seen;
  for (const odb::odb_record_entry* e = odb::odb_index_head(db->records); e != nullptr;
       e = odb::odb_index_next(db->records, *e)) {
    seen.push_back({e->record_offset, e->flags, e->attribute_id, e->data_size});
  }
  // Listed as the index yields them, last record first, without the reversal that
  // index_in_file_order does.
  const std::vector<seen_entry> expected = {
      {221, 0x0003, 0, 1}, {195, 0, 7, 4}, {170, 0x0001, 0, 3}, {148, 0, ODB_ATTR_OBJECT, 0}};
  EXPECT_EQ(seen, expected);

  // The deleted slot of 3 bytes takes the next 3-byte value; the file keeps
  // its length.
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 5, 1, 0, &ctx), ODB_OK);
  const uint8_t value[3] = {0x61, 0x62, 0x63};
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 3, 0, value, 3), ODB_OK);
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);
  const bytes after = read_file(path);
  // Must hold before the slice below is taken, since its iterators reach up to offset 195. An
  // appended record would also show here as a longer file.
  ASSERT_EQ(after.size(), content.size());
  // The whole record is compared, header included: the new one has flags 0, so the deleted mark
  // must be gone as well.
  EXPECT_EQ(bytes(after.begin() + 170, after.begin() + 195), record(5, 1, 3, {0x61, 0x62, 0x63}));
}

// DamagedFiles checks the data offset of such a record in the index; this test checks that reading
// a value goes by that offset too. The header starts at 170, so the value lies at 200..202.
TEST(OpenScan, RecordWithLongerHeaderKeepsItsDataAfterTheHeader) {
  scratch_dir dir;
  const std::string path = dir.file("long-header.xdb");
  // The 8 bytes after the first 22 of the record header look like data but
  // are skipped.
  write_file(path, concat({new_file_header(), object_record(5, 1),
                           record_header(5, 1, 7, 3, 0, 30), {'n', 'o', 't', ' ', 'd', 'a', 't', 'a'},
                           {'x', 'y', 'z'}}));
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_READ_ONLY, &db), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 5, 1, 0, &ctx), ODB_OK);
  uint8_t buffer[8] = {};
  // In: the room in the buffer. Out: the length of the value.
  uint32_t size = sizeof buffer;
  ASSERT_EQ(ODB_obj_get_attribute(ctx, 7, 0, buffer, &size), ODB_OK);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(bytes(buffer, buffer + 3), (bytes{'x', 'y', 'z'}));
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

// The one byte of attribute 7 puts the records after it at odd offsets. The test reads through
// such an offset, appends at one, then opens the file again so that the scan has to find the new
// record.
TEST(OpenScan, RecordsAtOddOffsetsAreReadAndWritten) {
  scratch_dir dir;
  const std::string path = dir.file("odd.xdb");
  write_file(path, concat({new_file_header(), object_record(5, 1), record(5, 1, 7, {0x42}),
                           record(5, 1, 8, {1, 2})}));
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  ASSERT_EQ(ODB_obj_create_ctx(db, 5, 1, 0, &ctx), ODB_OK);
  uint8_t buffer[4] = {};
  uint32_t size = sizeof buffer;
  ASSERT_EQ(ODB_obj_get_attribute(ctx, 8, 0, buffer, &size), ODB_OK);  // data at offset 215
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 2);
  const uint8_t value[2] = {0x10, 0x20};
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 9, 0, value, 2), ODB_OK);  // appended at offset 217
  ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  ASSERT_EQ(ODB_close(db), ODB_OK);

  const bytes after = read_file(path);
  // 217 + 22 + 2 = 241, so the new record follows the old end without padding.
  ASSERT_EQ(after.size(), 241u);
  EXPECT_EQ(bytes(after.begin() + 217, after.end()), record(5, 1, 9, {0x10, 0x20}));
  // The first handle is closed by now, so this index comes from the file alone.
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  EXPECT_EQ(index_in_file_order(db), (offsets{{148, 170}, {170, 192}, {193, 215}, {217, 239}}));
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

// Goes past the offsets in the index: the object behind the filler must be found by its id and by
// enumeration.
TEST(OpenScan, FirstRecordBeyondTheFileHeaderIsFound) {
  scratch_dir dir;
  const std::string path = dir.file("offset.xdb");
  write_file(path, concat({header_with(200), filled(52, 0xAA), object_record(5, 4)}));
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  EXPECT_EQ(ODB_obj_create_ctx(db, 5, 4, 0, &ctx), ODB_OK);
  EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  // A null cursor starts the enumeration; the call keeps its position there for the next one.
  void* cursor = nullptr;
  uint32_t id = 0;
  EXPECT_EQ(ODB_obj_enum(db, &cursor, 5, &id), ODB_OK);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(ODB_obj_enum(db, &cursor, 5, &id), ODB_E_NO_MORE);
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

namespace {

// Writes head, then makes the file length bytes long without writing the
// bytes between (a sparse file where the file system allows it).
bool make_long_file(const std::string& path, const bytes& head, int64_t length) {
  // The later open uses "r+b", which needs an existing file and keeps its content, so the head has
  // to be written first.
  write_file(path, head);
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
#ifdef _WIN32
  // The plain fseek takes a long, which has 32 bits on Windows and could not hold the longer
  // offsets.
  const bool sought = _fseeki64(f, length - 1, SEEK_SET) == 0;
#else
  const bool sought = fseeko(f, static_cast<off_t>(length - 1), SEEK_SET) == 0;
#endif
  // One byte at the last position sets the length. Nothing is written if the seek failed, as the
  // byte would land in the head.
  const bool written = sought && std::fputc(0, f) != EOF;
  // Closed on every path after the open. Its result counts because buffered data may first reach
  // the disk here.
  const bool closed = std::fclose(f) == 0;
  return written && closed && file_size(path) == length;
}

}  // namespace

// Positions are signed 32-bit: a record may end at 2^31 - 1, and a file of
// 2^31 bytes is not a database.
TEST(OpenScan, FileLengthLimit) {
  struct long_case {
    const char* name;
    int64_t length;
    uint32_t code;
  };
  // The last length is chosen for its low 32 bits: cut to them, 2^32 + 170 becomes 170 and the
  // data size 0, which describes a perfectly good file with one empty record. Only a check on the
  // full 64-bit length refuses it.
  const long_case cases[] = {
      {"record ending at 2^31 - 1", 0x7FFFFFFF, ODB_OK},
      {"file of 2^31 bytes", 0x80000000LL, ODB_E_BAD_FORMAT},
      {"file of 2^32 + 170 bytes", 0x100000000LL + 170, ODB_E_BAD_FORMAT},
  };
  for (const long_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string path = dir.file("long.xdb");
    // One record whose data reaches exactly to the end of the file (its data
    // size is cut to 32 bits for the longest file, which fails before the
    // walk anyway).
    const bytes head = concat({new_file_header(),
                               record_header(5, 1, 7, static_cast<uint32_t>(c.length - 170))});
    // A file system without room or support for such a length is no failure of the library. The
    // skip ends the whole test, not just this case.
    if (!make_long_file(path, head, c.length)) GTEST_SKIP() << "cannot make a long file here";
    int32_t level = -1;
    odb_database* db = kUntouched;
    ASSERT_EQ(ODB_init(0, path.c_str(), &level, &db, 0), c.code);
    EXPECT_EQ(level, ODB_API_LEVEL);
    if (c.code == ODB_OK) {
      EXPECT_EQ(index_in_file_order(db), (offsets{{148, 170}}));
      EXPECT_EQ(ODB_close(db), ODB_OK);
    } else {
      EXPECT_EQ(db, kUntouched);
    }
    // Compares the length alone, as reading back gigabytes would cost too much.
    EXPECT_EQ(file_size(path), c.length);
  }
}

// Many records of many sizes, some larger than anything the scan reads at
// once: every header is found where it is, whatever lies between.
TEST(OpenScan, ManyRecordsOfManySizes) {
  scratch_dir dir;
  const std::string path = dir.file("many.xdb");
  bytes content = new_file_header();
  offsets expected;
  std::vector<uint32_t> sizes;
  for (uint32_t id = 1; id <= 400; ++id) {
    // Ids 97, 194, 291 and 388 get a little over 70000 bytes; the others get 0 to 1499, scattered
    // by the multiplication. Id 1 gets 7919 % 1500 = 419.
    const uint32_t size = id % 97 == 0 ? 70000 + id : (id * 7919u) % 1500;
    sizes.push_back(size);
    const int32_t at = static_cast<int32_t>(content.size());
    // Two records per id: the object record at at, with its empty data at at + 22, and right there
    // the attribute record, with its data at at + 44. For id 1 these are {148, 170} and {170,
    // 192}.
    expected.emplace_back(at, at + 22);
    expected.emplace_back(at + 22, at + 44);
    bytes data(size);
    // The pattern depends on both id and position, so data taken from a wrong record or a shifted
    // offset does not match.
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(id + i);
    content = concat({content, object_record(5, id), record(5, id, 1, data)});
  }
  write_file(path, content);

  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_READ_ONLY, &db), ODB_OK);
  EXPECT_EQ(index_in_file_order(db), expected);
  // The first and last ids, two of the large values (97 and 388), the one right after a large
  // value (98) and an ordinary one.
  for (const uint32_t id : {1u, 97u, 98u, 250u, 388u, 400u}) {
    SCOPED_TRACE(id);
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db, 5, id, 0, &ctx), ODB_OK);
    // One byte more than the value needs, so the size that comes back must have been set by the
    // call and cannot be the one passed in.
    bytes value(sizes[id - 1] + 1, 0xEE);
    uint32_t size = static_cast<uint32_t>(value.size());
    ASSERT_EQ(ODB_obj_get_attribute(ctx, 1, 0, value.data(), &size), ODB_OK);
    // Stops the test on a wrong size, which keeps the loop below inside the buffer.
    ASSERT_EQ(size, sizes[id - 1]);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(value[i], static_cast<uint8_t>(id + i)) << i;
    EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  }
  EXPECT_EQ(ODB_close(db), ODB_OK);
}

namespace {

// A database of many records, enough for several reads of the scan and a
// growing index.
bytes large_database() {
  // 300 ids with 22 + 22 + 700 bytes each make 223348 bytes and 600 index entries.
  bytes content = new_file_header();
  for (uint32_t id = 1; id <= 300; ++id) {
    content = concat({content, object_record(5, id), record(5, id, 1, bytes(700, static_cast<uint8_t>(id)))});
  }
  return content;
}

}  // namespace

// Every stream operation and every allocation of an open can fail; each
// failure ends the open with its code, hands out no handle and leaves the
// file alone.
TEST(OpenScan, FailuresDuringTheOpen) {
  scratch_dir dir;
  const std::string path = dir.file("large.xdb");
  const bytes content = large_database();
  write_file(path, content);

  // A first run without faults counts the operations of each kind; the counts then bound the loops
  // below. The close is counted too, so the loops rely on it doing no allocation, read or seek: a
  // fault placed there would not hit the open.
  odb::odb_fault_plan counting;
  {
    fault_plan_scope scope(counting);
    odb_database* db = nullptr;
    ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
    ASSERT_EQ(ODB_close(db), ODB_OK);
  }
  const auto seen = [&](odb::odb_fault_kind kind) {
    return fault_seen(counting, kind);
  };
  // With too few operations the loops below would prove little, so the test insists on several
  // allocations and reads.
  ASSERT_GT(seen(odb::odb_fault_kind::alloc), 1u);
  ASSERT_GT(seen(odb::odb_fault_kind::read), 1u);
  ASSERT_GE(seen(odb::odb_fault_kind::seek), 1u);

  struct fault_case {
    odb::odb_fault_kind kind;
    uint32_t code;
  };
  const fault_case kinds[] = {
      {odb::odb_fault_kind::alloc, ODB_E_NO_MEMORY},
      {odb::odb_fault_kind::read, ODB_E_READ},
      {odb::odb_fault_kind::seek, ODB_E_READ},
  };
  for (const fault_case& k : kinds) {
    // Operations are numbered from 1, and each pass uses a new plan that fails just one of them.
    for (uint64_t n = 1; n <= seen(k.kind); ++n) {
      SCOPED_TRACE("fault kind " + std::to_string(static_cast<unsigned>(k.kind)) + ", operation " +
                   std::to_string(n));
      odb::odb_fault_plan plan = fail_nth(k.kind, n);
      int32_t level = -1;
      odb_database* db = kUntouched;
      const uint32_t code =
          run_under(plan, [&] { return ODB_init(0, path.c_str(), &level, &db, 0); });
      // Shows that the fault really struck; otherwise an open that never reached operation n could
      // pass unnoticed.
      EXPECT_EQ(faults_injected(plan, k.kind), 1u);
      EXPECT_EQ(code, k.code);
      EXPECT_EQ(level, ODB_API_LEVEL);
      EXPECT_EQ(db, kUntouched);
      // Reached with a handle only when the checks above have failed; it releases the file for the
      // next pass.
      if (code == ODB_OK && db != kUntouched) ODB_close(db);
    }
  }
  // One comparison after the loops covers every failed open, since they share the same file.
  EXPECT_EQ(read_file(path), content);
}

// Same method as FailuresDuringTheOpen, applied to making a new database: count first, then fail
// one operation at a time.
TEST(OpenScan, FailuresDuringCreation) {
  scratch_dir dir;
  const std::string path = dir.file("new.xdb");

  odb::odb_fault_plan counting;
  {
    fault_plan_scope scope(counting);
    odb_database* db = nullptr;
    ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
    ASSERT_EQ(ODB_close(db), ODB_OK);
  }
  // Taken from the run without faults, so the allocation cases below follow the library if it
  // comes to need more or fewer.
  const uint64_t allocs = fault_seen(counting, odb::odb_fault_kind::alloc);
  ASSERT_GE(allocs, 1u);
  ASSERT_GE(fault_seen(counting, odb::odb_fault_kind::write), 1u);

  struct fault_case {
    const char* name;
    odb::odb_fault_kind kind;
    uint64_t n;
    uint32_t code;
  };
  // The header is written and put on disk as the file is made.
  std::vector<fault_case> cases = {
      {"header write", odb::odb_fault_kind::write, 1, ODB_E_CREATE_FAILED},
      {"header flush", odb::odb_fault_kind::flush, 1, ODB_E_CREATE_FAILED},
  };
  // A failed allocation must report ODB_E_NO_MEMORY at whatever point it strikes, unlike a failed
  // write or flush of the header, which reports ODB_E_CREATE_FAILED.
  for (uint64_t n = 1; n <= allocs; ++n) {
    cases.push_back({"allocation", odb::odb_fault_kind::alloc, n, ODB_E_NO_MEMORY});
  }
  for (const fault_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.n));
    odb::odb_fault_plan plan = fail_nth(c.kind, c.n);
    int32_t level = -1;
    odb_database* db = kUntouched;
    const uint32_t code =
        run_under(plan, [&] { return ODB_init(ODB_INIT_CREATE, path.c_str(), &level, &db, 0); });
    EXPECT_EQ(faults_injected(plan, c.kind), 1u);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(level, ODB_API_LEVEL);
    EXPECT_EQ(db, kUntouched);
    if (code == ODB_OK && db != kUntouched) ODB_close(db);
  }
}
