// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <stdexcept>

#include "xferdb/objects/object_context.h"
#include "xferdb/store/database.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace odb_test {

// Gives the tests scratch folders, little-endian byte access, builders for file images, path
// conversions and checks on an open database. The index check parses the raw file with
// walk_records() and compares that with the library's index; the slot checks recount live records
// from the index and compare them with the lookup slots. db_session owns a folder, a database in
// it and the contexts made through it, and closes them in the reverse order. Helpers with a result
// to return note a failed expectation and hand back what they have, so a test goes on after it.
scratch_dir::scratch_dir() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  // create_directory() returns false when the folder already exists, so a number that is taken
  // leads to another draw instead of two tests sharing a folder. It also returns false on real
  // errors, hence the limit on attempts.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("xferdb-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder");
}

scratch_dir::~scratch_dir() {
  // The error_code overload keeps a file that cannot be deleted from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string scratch_dir::file(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Throwing keeps a missing file apart from an empty one, which yields an empty vector.
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& content) {
  // Whatever the file held before is cut away, so the result is exactly content, even when that is
  // shorter.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

int64_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // -1 stands for a file that cannot be measured, a missing one included; 0 is an existing empty
  // file.
  return ec ? -1 : static_cast<int64_t>(size);
}

// Low byte first: 0x5BFB is stored as FB 5B. The buffer never grows; at() throws when the offset
// runs past its end.
void put_u16(bytes& b, std::size_t offset, uint16_t v) {
  b.at(offset) = static_cast<uint8_t>(v);
  b.at(offset + 1) = static_cast<uint8_t>(v >> 8);
}

void put_u32(bytes& b, std::size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_u16(const bytes& b, std::size_t offset) {
  return static_cast<uint16_t>(b.at(offset) | (b.at(offset + 1) << 8));
}

uint32_t get_u32(const bytes& b, std::size_t offset) {
  uint32_t v = 0;
  // Starts at the highest byte and shifts it up: 94 00 00 00 gives 148.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(offset + i);
  return v;
}

// The header is 148 bytes: 16 signature bytes without a terminator, its own length at offset 16
// (94 00), 0x0100 at offset 18 (00 01), and zeros up to the end. walk_records() reads the length
// at 16 to find the first record.
bytes new_file_header() {
  bytes b(148, 0);
  const char* signature = "Morvanel Xfer DB";
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(signature[i]);
  put_u16(b, 16, 148);
  put_u16(b, 18, 0x0100);
  return b;
}

// Lays out the 22 bytes that walk_records() reads back. header_size and data_size are stored as
// given and not compared with anything, so a header that contradicts its record can be built too.
bytes record_header(uint32_t object_type, uint32_t object_id, uint32_t attribute_id,
                    uint32_t data_size, uint16_t flags, uint16_t header_size, uint16_t tag) {
  bytes b(22, 0);
  put_u16(b, 0, tag);
  put_u16(b, 2, header_size);
  put_u16(b, 4, flags);
  put_u32(b, 6, object_type);
  put_u32(b, 10, object_id);
  put_u32(b, 14, attribute_id);
  put_u32(b, 18, data_size);
  return b;
}

bytes record(uint32_t object_type, uint32_t object_id, uint32_t attribute_id, const bytes& data,
             uint16_t flags) {
  // header_size and tag are left to their default arguments, while data_size comes from the data
  // itself. Five data bytes make a record of 27 bytes.
  bytes b = record_header(object_type, object_id, attribute_id,
                          static_cast<uint32_t>(data.size()), flags);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint32_t handle::open(const std::string& path, uint32_t flags) {
  // The old database is closed before the new one is opened, so the same path can be opened again
  // through one handle. The result of that close is dropped.
  if (db_ != nullptr) ODB_close(db_);
  db_ = nullptr;
  return open_db(path, flags, &db_);
}

uint32_t open_db(const std::string& path, uint32_t flags, odb_database** db) {
  int32_t level = 0;
  return ODB_init(flags, path.c_str(), &level, db, 0);
}

// Turns UTF-8 into UTF-16. The input is expected to be well formed: continuation bytes are masked,
// not checked, and the loop bound only keeps a sequence cut short by the end from reading past it.
std::basic_string<odb_wchar> widen(const std::string& utf8) {
  std::basic_string<odb_wchar> out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    int extra;
    // The high bits of the first byte tell how many continuation bytes follow, each adding six
    // bits. C3 A9 starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else {
      cp = c & 0x07;
      extra = 3;
    }
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    }
    // Code points beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
    // ten bits give D83D, its lower ten DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<odb_wchar>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<odb_wchar>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<odb_wchar>(cp));
    }
  }
  return out;
}

std::string executable_path() {
#ifdef _WIN32
  char buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, n);
#else
  char buffer[4096];
  // readlink() writes no terminator, so the string is built from the returned count. A failure
  // gives an empty string, which executable_folder() passes on as an empty folder.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
#endif
}

const char* fault_kind_name(odb::odb_fault_kind kind) {
  switch (kind) {
    case odb::odb_fault_kind::alloc: return "alloc";
    case odb::odb_fault_kind::write: return "write";
    case odb::odb_fault_kind::seek: return "seek";
    case odb::odb_fault_kind::read: return "read";
    case odb::odb_fault_kind::flush: return "flush";
    case odb::odb_fault_kind::truncate: return "truncate";
    case odb::odb_fault_kind::close: return "close";
    case odb::odb_fault_kind::sync: return "sync";
    default: return "?";
  }
}

// Builds a plan but does not activate it: it takes effect once odb_active_fault_plan points at it,
// and must outlive that use. With n = 1 the first operation of that kind fails.
odb::odb_fault_plan fail_nth(odb::odb_fault_kind kind, uint64_t n) {
  odb::odb_fault_plan plan;
  plan.countdown[static_cast<unsigned>(kind)] = n;
  return plan;
}

char native_separator() {
#ifdef _WIN32
  return '\\';
#else
  return '/';
#endif
}

std::string executable_folder() {
  const std::string exe = executable_path();
  const std::size_t cut = exe.find_last_of(native_separator());
  // The separator stays at the end, so a file name can be appended directly: "/tmp/t/run" gives
  // "/tmp/t/".
  return cut == std::string::npos ? std::string() : exe.substr(0, cut + 1);
}

// The reverse of widen(). A surrogate without its partner is not dropped; it goes through the
// three-byte branch like any other unit.
std::string narrow(const std::basic_string<odb_wchar>& utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    uint32_t c = static_cast<uint16_t>(utf16[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      const uint32_t low = static_cast<uint16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips the low
        // half, which would otherwise be encoded a second time.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // The size of the code point picks one to four bytes. 0xE9 takes two: C0 | 3 = C3 and 80 | 29
    // = A9.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

namespace {

// Windows paths are built from UTF-16 as it is, since a narrow string there would be read in the
// active code page. Elsewhere the path is the UTF-8 bytes.
fs::path fs_path_w(const std::basic_string<odb_wchar>& path) {
#ifdef _WIN32
  return fs::path(std::wstring(path.begin(), path.end()));
#else
  return fs::path(narrow(path));
#endif
}

}  // namespace

bool make_directories_w(const std::basic_string<odb_wchar>& path) {
  std::error_code ec;
  fs::create_directories(fs_path_w(path), ec);
  // create_directories() returns false for a folder that already exists, so its result is ignored.
  // Success means no error and a folder at that path.
  return !ec && fs::is_directory(fs_path_w(path), ec);
}

bool file_exists_w(const std::basic_string<odb_wchar>& path) {
  std::error_code ec;
  return fs::exists(fs_path_w(path), ec);
}

bool remove_file_w(const std::basic_string<odb_wchar>& path) {
  std::error_code ec;
  // remove() reports no error for a missing file but returns false, so true means that something
  // was really deleted.
  return fs::remove(fs_path_w(path), ec) && !ec;
}

// Lists everything below root except folders, as UTF-8 names relative to root with forward
// slashes. Directory order is unspecified, so the names are sorted to compare equal on every
// platform. An error ends the walk, and the names found so far are returned.
std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::u8string name = it->path().lexically_relative(root).generic_u8string();
    out.emplace_back(name.begin(), name.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}


// Reads records straight from the bytes, without the library, so that the result can serve as a
// check on the library's index. Only the last lines set complete; each early return leaves it at
// its initial value, with the records read up to there.
file_walk walk_records(const bytes& image) {
  file_walk walk;
  if (image.size() < 148) return walk;
  const int64_t length = static_cast<int64_t>(image.size());
  // The first record follows the header length stored in the image, not a fixed 148.
  int64_t position = get_u16(image, 16);
  while (position < length) {
    // Fewer than 22 bytes cannot hold a record header, and reading one would make at() throw.
    if (length - position < 22) return walk;
    const std::size_t p = static_cast<std::size_t>(position);
    // The walk ends at the first header without the block tag, which no
    // entry keeps.
    if (get_u16(image, p) != 0x5BFB) return walk;
    odb::odb_record_entry e{};
    e.header_size = get_u16(image, p + 2);
    e.flags = get_u16(image, p + 4);
    e.object_type = get_u32(image, p + 6);
    e.object_id = get_u32(image, p + 10);
    e.attribute_id = get_u32(image, p + 14);
    e.data_size = get_u32(image, p + 18);
    e.record_offset = static_cast<int32_t>(position);
    // A record at 148 with a 22-byte header and 5 data bytes puts the next one at 175. The 64-bit
    // sum keeps a huge data_size from wrapping round.
    const int64_t next = position + e.header_size + static_cast<int64_t>(e.data_size);
    // With header_size and data_size both zero the position would stand still and the loop would
    // not end.
    if (next <= position) return walk;
    walk.records.push_back(e);
    position = next;
  }
  // A last record whose data_size reaches past the end is in the list already, but position then
  // exceeds length and the walk is not complete.
  walk.complete = position == length;
  return walk;
}

// Copies the entries in the index's own order from its head, which expect_index_matches_file()
// expects to be the last record of the file first.
std::vector<odb::odb_record_entry> index_entries(odb_database* db) {
  std::vector<odb::odb_record_entry> out;
  for (odb::odb_record_entry* e = odb::odb_index_head(db->records); e != nullptr;
       e = odb::odb_index_next(db->records, *e)) {
    out.push_back(*e);
  }
  return out;
}

// Reads what the lookup slot says about an object. A group lists each of its sequences; a run
// gives just its two ends, so test group before reading sequences. No slot, or a slot without
// records, gives an empty list.
slot_shape shape_of(odb_database* db, uint32_t type, uint32_t id) {
  slot_shape shape;
  const odb::odb_object_slot* slot = odb::odb_find_object_slot(db->lookup.objects, type, id);
  if (slot == nullptr || slot->records == 0) return shape;
  if (odb::odb_records_are_group(slot->records)) {
    shape.group = true;
    const odb::odb_object_records& r =
        odb::odb_chunked_at(db->lookup.groups, odb::odb_group_number(slot->records))->records;
    shape.sequences.assign(r.data(), r.data() + r.size);
  } else {
    const odb::odb_run run = odb::odb_run_of(slot->records);
    // Two elements even for a single record, where first equals last.
    shape.sequences = {run.first, run.last};
  }
  return shape;
}

// Counts the live records afresh from the record index, without the lookup under test. Sequences
// come out ascending, as s only grows; deleted and lost records are skipped, and an object without
// live records has no key at all.
std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> live_sequences(odb_database* db) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> live;
  for (uint32_t s = 0; s < db->records.count; ++s) {
    const odb::odb_record_entry& e = *odb::odb_index_at(db->records, s);
    if ((e.flags & odb::ODB_RECORD_DELETED) == 0 && e.lost == 0) {
      live[{e.object_type, e.object_id}].push_back(s);
    }
  }
  return live;
}

// Returns an empty string when the slot agrees with sequences, which must be ascending as
// live_sequences() gives them, and otherwise a text for the failure message. A group must match
// exactly; for a run only the ends and the span are checked, so gaps inside it are accepted.
std::string object_slot_problem(odb_database* db, uint32_t type, uint32_t id,
                                const std::vector<uint32_t>& sequences) {
  const slot_shape shape = shape_of(db, type, id);
  const std::string what = "object (" + std::to_string(type) + ", " + std::to_string(id) + ")";
  if (shape.group) {
    return shape.sequences == sequences ? "" : what + ": its group is not its live records";
  }
  if (shape.sequences.empty()) {
    return sequences.empty() ? "" : what + " has live records but its slot names none";
  }
  const uint32_t first = shape.sequences[0];
  const uint32_t last = shape.sequences[1];
  // Must come before front() and back() below, which are undefined on an empty vector.
  if (sequences.empty()) return what + " has a run but no live record";
  // A run may cover at most ODB_RUN_MAX_SPAN sequences, counting both ends.
  if (last - first >= odb::ODB_RUN_MAX_SPAN) return what + ": its run is too long";
  if (sequences.front() != first || sequences.back() != last) {
    return what + ": its run runs from " + std::to_string(first) + " to " + std::to_string(last) +
           ", its live records from " + std::to_string(sequences.front()) + " to " +
           std::to_string(sequences.back());
  }
  return "";
}

std::string object_slots_problem(odb_database* db) {
  // Only objects with a live record are visited; for one that has none, call object_slot_problem()
  // with an empty list. The first problem, by type and then id, ends the search.
  for (const auto& [key, sequences] : live_sequences(db)) {
    if (key.second == 0) continue;  // the wildcard of a lookup, never an object's own
    std::string problem = object_slot_problem(db, key.first, key.second, sequences);
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string describe(const odb::odb_record_entry& e) {
  char text[200];
  // The casts make each argument match its conversion whatever the width of the field's type; a
  // mismatch in a variadic call is undefined.
  std::snprintf(text, sizeof text,
                "{record %ld, data %ld, header_size %u, flags %04X, type %lu, id %lu, "
                "attribute %lu, data_size %lu}",
                static_cast<long>(e.record_offset), static_cast<long>(odb::odb_data_offset(e)),
                static_cast<unsigned>(e.header_size),
                static_cast<unsigned>(e.flags), static_cast<unsigned long>(e.object_type),
                static_cast<unsigned long>(e.object_id), static_cast<unsigned long>(e.attribute_id),
                static_cast<unsigned long>(e.data_size));
  return text;
}

// Compares the fields that walk_records() can read from a file. State kept only in memory, such as
// lost, is left out on purpose.
bool same_record(const odb::odb_record_entry& a, const odb::odb_record_entry& b) {
  return a.header_size == b.header_size && a.flags == b.flags &&
         a.object_type == b.object_type && a.object_id == b.object_id &&
         a.attribute_id == b.attribute_id && a.data_size == b.data_size &&
         a.record_offset == b.record_offset;
}

void expect_same_index(const std::vector<odb::odb_record_entry>& actual,
                       const std::vector<odb::odb_record_entry>& expected) {
  EXPECT_EQ(actual.size(), expected.size()) << "number of index entries";
  // The common part is compared even when the sizes differ, to show where the lists part. Only the
  // first difference is reported, since one missing entry shifts all those after it.
  const std::size_t n = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_record(actual[i], expected[i])) {
      ADD_FAILURE() << "index entry " << i << " is " << describe(actual[i]) << ", expected "
                    << describe(expected[i]);
      return;
    }
  }
}

void expect_index_matches_file(odb_database* db, const std::string& path) {
  ASSERT_NE(db, nullptr);
  // Pending writes are not in the file yet, so without this flush the image would lack records
  // that the index already has. The check therefore changes what is on disk.
  EXPECT_TRUE(db->stream.flush()) << "the buffered writes did not reach the file";
  const bytes image = read_file(path);
  EXPECT_EQ(get_u16(image, 16), db->header_size) << "header_size of the file header";
  const file_walk walk = walk_records(image);
  EXPECT_TRUE(walk.complete) << "the records of the file cannot be walked to its end ("
                             << walk.records.size() << " records walked, file of "
                             << image.size() << " bytes)";
  // The walk runs from the front of the file and the index from the newest record, so one of them
  // has to be reversed.
  std::vector<odb::odb_record_entry> in_file(walk.records.rbegin(), walk.records.rend());
  expect_same_index(index_entries(db), in_file);
}

// path_ is built from dir_, so dir_ has to be declared before it in the class. EXPECT is used
// because ASSERT returns from the function, which a constructor does not allow.
db_session::db_session() : path_(dir_.file("session.xdb")) {
  EXPECT_EQ(open_db(path_, ODB_INIT_CREATE, &db_), ODB_OK) << "creating " << path_;
}

// Runs before the members are destroyed, so the database is closed by the time dir_ deletes its
// folder.
db_session::~db_session() { close(); }

// The session keeps the context and closes it in close(). A test that wants it closed earlier must
// use close_context(), or it would be closed twice. On failure the result is null and object_id is
// left untouched.
odb_object_ctx* db_session::make(uint32_t object_type, uint32_t* object_id) {
  uint32_t id = 0;
  odb_object_ctx* context = nullptr;
  const uint32_t code = ODB_obj_new(db_, object_type, &id, &context);
  EXPECT_EQ(code, ODB_OK) << "ODB_obj_new of type " << object_type;
  if (code != ODB_OK) return nullptr;
  if (object_id != nullptr) *object_id = id;
  contexts_.push_back(context);
  return context;
}

odb_object_ctx* db_session::import(uint32_t object_type, uint32_t object_id) {
  odb_object_ctx* context = nullptr;
  const uint32_t code = ODB_obj_import(db_, object_type, object_id, &context);
  EXPECT_EQ(code, ODB_OK) << "ODB_obj_import of (" << object_type << ", " << object_id << ")";
  if (code != ODB_OK) return nullptr;
  // Owned by the session from here on, like a context from make().
  contexts_.push_back(context);
  return context;
}

odb_object_ctx* db_session::context(uint32_t object_type, uint32_t object_id) {
  odb_object_ctx* context = nullptr;
  const uint32_t code = ODB_obj_create_ctx(db_, object_type, object_id, 0, &context);
  EXPECT_EQ(code, ODB_OK) << "ODB_obj_create_ctx of (" << object_type << ", " << object_id
                          << ")";
  if (code != ODB_OK) return nullptr;
  contexts_.push_back(context);
  return context;
}

void db_session::close_context(odb_object_ctx* context) {
  const auto it = std::find(contexts_.begin(), contexts_.end(), context);
  // A context that is not listed, or was closed here before, is ignored; only the pointer value is
  // compared, so a stale one is not dereferenced.
  if (it == contexts_.end()) return;
  contexts_.erase(it);
  EXPECT_EQ(ODB_obj_close_ctx(context), ODB_OK);
}

// Contexts go first because each points to its database. Clearing the list and db_ makes a second
// call do nothing, so the destructor may follow an explicit close().
void db_session::close() {
  for (odb_object_ctx* context : contexts_) {
    EXPECT_EQ(ODB_obj_close_ctx(context), ODB_OK);
  }
  contexts_.clear();
  if (db_ != nullptr) {
    EXPECT_EQ(ODB_close(db_), ODB_OK);
  }
  db_ = nullptr;
}

// Contexts handed out earlier are closed by this and must not be used afterwards.
void db_session::reopen(uint32_t flags) {
  close();
  EXPECT_EQ(open_db(path_, flags, &db_), ODB_OK) << "opening " << path_ << " again";
}

// Closing first brings pending writes into the file. The session has no open database afterwards
// until reopen() is called.
bytes db_session::closed_image() {
  close();
  return read_file(path_);
}

std::vector<uint32_t> object_walk(odb_database* db, uint32_t object_type) {
  std::vector<uint32_t> ids;
  void* cursor = nullptr;
  // A walk lists each object once: more calls than records means it loops.
  const uint32_t limit = db == nullptr ? 0 : db->records.count + 1;
  // With 3 records the limit is 4 and up to five calls are made, while a sound walk needs at most
  // four: three ids and the final ODB_E_NO_MORE. A null database still gets one call, so its error
  // code is reported.
  for (uint32_t call = 0; call <= limit; ++call) {
    uint32_t id = 0;
    const uint32_t code = ODB_obj_enum(db, &cursor, object_type, &id);
    if (code == ODB_E_NO_MORE) {
      EXPECT_EQ(cursor, nullptr) << "cursor after ODB_E_NO_MORE";
      return ids;
    }
    EXPECT_EQ(code, ODB_OK) << "ODB_obj_enum, call " << call;
    if (code != ODB_OK) return ids;
    ids.push_back(id);
  }
  ADD_FAILURE() << "the object walk of type " << object_type << " does not end";
  return ids;
}

std::vector<attribute_item> attribute_walk(odb_object_ctx* context) {
  std::vector<attribute_item> items;
  // The count of all records in the database is an upper bound for the attributes of one object,
  // so a walk that exceeds it is going in circles.
  const uint32_t limit =
      context == nullptr || context->database == nullptr ? 0 : context->database->records.count + 1;
  for (uint32_t call = 0; call <= limit; ++call) {
    uint32_t attribute_id = 0, data_size = 0;
    const uint32_t code = ODB_obj_attribute_enum(context, &attribute_id, &data_size);
    if (code == ODB_E_NO_MORE) return items;
    EXPECT_EQ(code, ODB_OK) << "ODB_obj_attribute_enum, call " << call;
    if (code != ODB_OK) return items;
    items.emplace_back(attribute_id, data_size);
  }
  ADD_FAILURE() << "the attribute walk does not end";
  return items;
}

// Builds contexts that calls must refuse, most of them copies of real with a single field changed,
// so that just this field can cause the refusal. real must not be null. The copies are shallow:
// they share its pointers, and real stays with its owner.
spoiled_contexts::spoiled_contexts(const odb_object_ctx* real)
    : untagged_(new odb_object_ctx{}),
      wrong_tag_(new odb_object_ctx(*real)),
      no_database_(new odb_object_ctx(*real)),
      untagged_database_(new odb_object_ctx(*real)),
      not_a_handle_(sizeof(odb_database), 0) {
  wrong_tag_->tag = 0x5BFA;
  no_database_->database = nullptr;
  // The zeroed block is as large as an odb_database, so a look at its fields stays inside the
  // buffer and finds no tag.
  untagged_database_->database = reinterpret_cast<odb_database*>(not_a_handle_.data());
  // A bad context yields ODB_E_BAD_OBJECT; a sound context with a bad database yields
  // ODB_E_BAD_HANDLE. The cases hold plain pointers, valid only while this object lives.
  cases_ = {{"null context", nullptr, ODB_E_BAD_OBJECT},
            {"zero-filled block", untagged_, ODB_E_BAD_OBJECT},
            {"wrong tag", wrong_tag_, ODB_E_BAD_OBJECT},
            {"null database", no_database_, ODB_E_BAD_HANDLE},
            {"untagged database", untagged_database_, ODB_E_BAD_HANDLE}};
}

spoiled_contexts::~spoiled_contexts() {
  // Plain delete, not ODB_obj_close_ctx(): these blocks came from new here, and what the copies
  // point to belongs to the real context.
  delete untagged_;
  delete wrong_tag_;
  delete no_database_;
  delete untagged_database_;
}

}  // namespace odb_test
