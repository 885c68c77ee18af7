// SPDX-License-Identifier: MIT
#include "raw_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli.h"
#include "xferdb/xferdb.h"

namespace xferdb_tool {
namespace {

// What the open itself finds, where the test before it saw a regular file or
// nothing (a name swapped in between; NUL or CON on Windows).
constexpr const char* kNotARegularFile = "not a regular file";

bool seek_to(std::FILE* f, int64_t offset) {
#ifdef _WIN32
  return _fseeki64(f, offset, SEEK_SET) == 0;
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Leaves the stream at its end, which does no harm because bytes_at() seeks before every fread. A
// failure of either call gives -1, which open() tests for.
int64_t measure(std::FILE* f) {
#ifdef _WIN32
  if (_fseeki64(f, 0, SEEK_END) != 0) return -1;
  return _ftelli64(f);
#else
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(ftello(f));
#endif
}

std::string hex_bytes(const uint8_t* p, int n) {
  std::string s;
  // Room for a space, two digits and the terminator. The bytes 4F and 0A come out as "4F 0A", with
  // no space before the first.
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

raw_file::~raw_file() {
  // Some failures in open() return with file_ already set; the stream is then closed here.
  if (file_ != nullptr) std::fclose(file_);
}

bool raw_file::open(const std::string& path, std::string& why) {
  // Checked before the open: opening a FIFO for reading waits for a writer.
  why = not_regular_file(path);
  if (!why.empty()) return false;
  errno = 0;
#ifdef _WIN32
  file_ = std::fopen(path.c_str(), "rb");
#else
  // Opened without waiting all the same, so that a FIFO put in its place
  // since cannot block it, and read as usual once it is a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    struct stat info;
    const int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) {
      ::close(fd);
      why = kNotARegularFile;
      return false;
    }
    // Only O_NONBLOCK is taken off and the other status flags are kept, which is why they were
    // fetched first. If they could not be read, the descriptor is left as it is.
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    file_ = fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds, so on failure it still has to be
    // closed here.
    if (file_ == nullptr) ::close(fd);
  }
#endif
  if (file_ == nullptr) {
    why = last_system_error();
    return false;
  }
#ifdef _WIN32
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)))) != FILE_TYPE_DISK) {
    why = kNotARegularFile;
    return false;
  }
#endif
  length_ = measure(file_);
  if (length_ < 0) {
    why = "cannot measure its length (" + last_system_error() + ")";
    return false;
  }
  block_.resize(kBlockSize);
  block_start_ = 0;
  block_length_ = 0;
  // A directory opens on some systems but cannot be read.
  uint8_t probe;
  errno = 0;
  // An empty file has no byte to probe and passes. Otherwise the probe also fills the first block,
  // up to 65536 bytes from offset 0, which read_header() then finds already loaded.
  if (length_ > 0 && !read(0, &probe, 1)) {
    why = "cannot be read (" + last_system_error() + ")";
    return false;
  }
  return true;
}

const uint8_t* raw_file::bytes_at(int64_t offset, uint32_t n) {
  // The order matters: once offset is known to be within 0 to length_, the subtraction cannot go
  // negative, and no sum is formed that could overflow. Zero bytes at exactly length_ are allowed.
  if (offset < 0 || n > kBlockSize || offset > length_ || length_ - offset < n) return nullptr;
  // Reads again unless the whole range lies in the buffer. With bytes 0 to 65535 loaded, 148 bytes
  // at 65500 would end at 65648, so a new block is loaded starting at 65500 itself, not at a
  // multiple of the block size.
  if (offset < block_start_ || offset + n > block_start_ + block_length_) {
    const int64_t count = std::min<int64_t>(kBlockSize, length_ - offset);
    if (!seek_to(file_, offset)) return nullptr;
    if (block_.size() < kBlockSize) block_.resize(kBlockSize);
    const size_t got = std::fread(block_.data(), 1, static_cast<size_t>(count), file_);
    block_start_ = offset;
    // Records what really arrived, so that after a short read later calls cannot be handed stale
    // bytes beyond it.
    block_length_ = static_cast<int64_t>(got);
    if (got < n) return nullptr;
  }
  return block_.data() + (offset - block_start_);
}

// Goes through the block buffer in steps: 150000 bytes are copied as 65536, 65536 and 18928. On
// failure out may already hold the earlier steps. Any pointer got from bytes_at() before is no
// longer valid.
bool raw_file::read(int64_t offset, uint8_t* out, uint64_t n) {
  while (n > 0) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, kBlockSize));
    const uint8_t* p = bytes_at(offset, step);
    if (p == nullptr) return false;
    std::memcpy(out, p, step);
    out += step;
    offset += step;
    n -= step;
  }
  return true;
}

// A false result has two meanings, told apart by readable. The scan stops at the first non-zero
// byte, so readable says nothing about the bytes after it. An empty range counts as all zero.
bool raw_file::all_zero(int64_t offset, uint64_t n, bool& readable) {
  readable = true;
  while (n > 0) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, kBlockSize));
    const uint8_t* p = bytes_at(offset, step);
    if (p == nullptr) {
      readable = false;
      return false;
    }
    for (uint32_t i = 0; i < step; ++i) {
      if (p[i] != 0) return false;
    }
    offset += step;
    n -= step;
  }
  return true;
}

header_info read_header(raw_file& file) {
  header_info info;
  const int64_t length = file.length();
  const uint8_t* p = file.bytes_at(0, odb::ODB_FILE_HEADER_SIZE);
  if (p == nullptr) {
    info.problem = header_problem::short_file;
    info.open_result = ODB_E_READ;
    info.description = "the file is " + std::to_string(length) +
                       " bytes long, shorter than the 148-byte file header";
    return info;
  }
  info.header = odb::odb_decode_file_header(p);
  // The first problem found wins, so the order of the tests decides what is reported. The
  // signature is compared only for a header that failed the validity test; if it matches, the next
  // branch puts the failure down to the version.
  if (!odb::odb_file_header_is_valid(info.header) &&
      std::memcmp(info.header.signature, odb::ODB_FILE_SIGNATURE, 16) != 0) {
    info.problem = header_problem::bad_signature;
    info.open_result = ODB_E_BAD_FORMAT;
    info.description = "bad signature (bytes 0-15 read " + hex_bytes(p, 16) + ")";
  } else if (!odb::odb_file_header_is_valid(info.header)) {
    info.problem = header_problem::bad_version;
    info.offset = 18;
    info.open_result = ODB_E_BAD_FORMAT;
    char v[8];
    // The high byte is the major version: 0x0203 is shown as it stands and reported as major
    // version 2.
    std::snprintf(v, sizeof v, "0x%04X", info.header.version);
    info.description = std::string("unknown format version ") + v +
                       " (major version " + std::to_string(info.header.version >> 8) +
                       ", only 1 is known)";
  } else if (length > odb::ODB_MAX_FILE_SIZE) {
    info.problem = header_problem::too_long;
    info.open_result = ODB_E_BAD_FORMAT;
    info.description = "the file is " + std::to_string(length) +
                       " bytes long; a database is at most 2147483647 bytes";
  } else if (info.header.header_size > length) {
    // A header_size equal to the file's length is accepted: walk_records() started there simply
    // finds no records.
    info.problem = header_problem::header_past_end;
    info.offset = 16;
    info.open_result = ODB_E_BAD_FORMAT;
    info.description = "the file header's header_size " +
                       std::to_string(info.header.header_size) +
                       " points past the end of the file (" + std::to_string(length) +
                       " bytes)";
  }
  return info;
}

// Stricter than the tests in walk_records(), because find_next_record() tries it at every byte
// offset, where data can look like a header by chance.
bool plausible_record(const odb::odb_record_header& h, int64_t offset, int64_t length) {
  if (h.tag != odb::ODB_BLOCK_TAG || h.header_size != odb::ODB_RECORD_HEADER_SIZE) return false;
  if ((h.flags & ~odb::ODB_RECORD_DELETED) != 0) return false;
  // Summed in 64 bits so that a huge data_size cannot wrap round to a small end. A 22-byte header
  // at 1000 with 100 bytes of data ends at 1122, which may equal the length but not exceed it.
  const int64_t end = offset + h.header_size + static_cast<int64_t>(h.data_size);
  if (end > length || end > odb::ODB_MAX_FILE_SIZE) return false;
  if ((h.flags & odb::ODB_RECORD_DELETED) != 0) {
    // A deleted record counts only with its whole key zeroed; its data_size may be anything that
    // fits.
    return h.object_type == 0 && h.object_id == 0 && h.attribute_id == 0;
  }
  if (h.attribute_id == 0) return false;
  if (h.attribute_id == ODB_ATTR_OBJECT && h.data_size != 0) return false;
  return true;
}

namespace {

// The first offset at or after `from` where a plausible record begins, or
// the file's length.
int64_t find_next_record(raw_file& file, int64_t from, record_visitor& visitor) {
  const int64_t length = file.length();
  constexpr int64_t kHeader = odb::ODB_RECORD_HEADER_SIZE;
  int64_t q = from;
  while (q + kHeader <= length) {
    // One block at a time; consecutive blocks overlap by a header less one
    // byte, so that every candidate's header lies whole in some block.
    const int64_t span = std::min<int64_t>(raw_file::kBlockSize, length - q);
    const uint8_t* block = file.bytes_at(q, static_cast<uint32_t>(span));
    // An unreadable block ends the search, so the damaged stretch then runs to the end of the
    // file.
    if (block == nullptr) return length;
    for (int64_t i = 0; i + kHeader <= span; ++i) {
      // The cheap tag test comes first, so that few offsets need a full decode.
      if (odb::odb_get_u16(block + i + odb::ODB_RECORD_TAG_AT) != odb::ODB_BLOCK_TAG) continue;
      if (plausible_record(odb::odb_decode_record_header(block + i), q + i, length)) {
        return q + i;
      }
    }
    if (q + span >= length) break;
    // With a full block and 22-byte headers the step is 65536 - 21 = 65515. The last header tried
    // began at 65514 and the next block starts with the one at 65515, so none is skipped or tried
    // twice. The loop condition keeps span at 22 or more, so q always advances.
    q += span - (kHeader - 1);
    visitor.position(q);
  }
  return length;
}

}  // namespace

int walk_records(raw_file& file, int64_t start, record_visitor& visitor) {
  const int64_t length = file.length();
  int64_t p = start;
  int damaged = 0;
  while (p < length) {
    visitor.position(p);
    damage d;
    d.offset = p;
    d.open_result = ODB_E_BAD_RECORD;
    const uint8_t* bytes = file.bytes_at(p, odb::ODB_RECORD_HEADER_SIZE);
    raw_record r;
    if (bytes == nullptr) {
      d.kind = damage_kind::short_record_header;
      d.open_result = ODB_E_READ;
      d.description = "only " +
                      count_of(static_cast<uint64_t>(length - p), "byte left", "bytes left") +
                      " at the end of the file, too few for a record header "
                      "(stray bytes, or a record cut short)";
    } else {
      r.offset = p;
      r.header = odb::odb_decode_record_header(bytes);
      // Uses the record's own header_size, not the fixed one, so the walk follows a record whose
      // header claims another size, although plausible_record() would refuse it.
      r.data_offset = p + r.header.header_size;
      r.end = r.data_offset + static_cast<int64_t>(r.header.data_size);
      if (r.header.tag != odb::ODB_BLOCK_TAG) {
        d.kind = damage_kind::no_tag;
        // Low byte first, so that the message shows the expected tag in the same byte order as the
        // bytes found.
        const uint8_t tag[2] = {static_cast<uint8_t>(odb::ODB_BLOCK_TAG & 0xFF),
                                static_cast<uint8_t>(odb::ODB_BLOCK_TAG >> 8)};
        d.description = "record without its tag (found " + hex_bytes(bytes, 2) + ", expected " +
                        hex_bytes(tag, 2) + ")";
      } else if (r.end <= p) {
        // Without this test a record that ends where it starts would keep the loop at the same
        // offset for ever.
        d.kind = damage_kind::cannot_advance;
        d.description = "record that cannot advance the walk (header_size " +
                        std::to_string(r.header.header_size) + ", data_size " +
                        std::to_string(r.header.data_size) + ")";
      } else if (r.end > length || r.end > odb::ODB_MAX_FILE_SIZE) {
        d.kind = damage_kind::past_end;
        d.description = "record running past the end of the file (header_size " +
                        std::to_string(r.header.header_size) + ", data_size " +
                        std::to_string(r.header.data_size) + ", ends at " +
                        std::to_string(r.end) + ", the file has " + std::to_string(length) +
                        " bytes)";
      } else {
        visitor.record(r);
        p = r.end;
        continue;
      }
    }
    ++damaged;
    // The sizes in a damaged record cannot be relied on, so the search starts one byte on instead
    // of at its supposed end. The result is always beyond p, which guarantees that the walk ends.
    d.resume = find_next_record(file, p + 1, visitor);
    // Reported only after the search, since resume is not known earlier; the visitor may therefore
    // get position() calls from beyond the damage before it hears of it.
    visitor.damaged(d);
    p = d.resume;
  }
  // Sent even when the loop never ran, so the visitor always gets the full length last.
  visitor.position(length);
  return damaged;
}

}  // namespace xferdb_tool
