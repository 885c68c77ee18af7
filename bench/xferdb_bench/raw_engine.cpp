// SPDX-License-Identifier: MIT
// The raw limit: the bytes of an xferdb file written in one pass, 1 MiB per
// write. Open + walk and scan are one sequential pass over the file in reads
// of 1 MiB, each record header decoded in place (the walk collects the object
// ids, the scan copies every value out); a get is one pread per value at an
// offset computed from the layout. It writes the file format on its own, not
// with the library's code, so that the harness's check that xferdb's build
// writes the same bytes compares two writers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/xferdb_bench/engine.h"

namespace xferdb_bench {
namespace {

// The fields of the file format that the raw image needs.
constexpr char kFileSignature[16] = {'M', 'o', 'r', 'v', 'a', 'n', 'e', 'l',
                                     ' ', 'X', 'f', 'e', 'r', ' ', 'D', 'B'};
constexpr uint16_t kFileVersion = 0x0100;
constexpr uint16_t kBlockTag = 0x5BFB;  // the first two bytes of every record
constexpr uint32_t kObjectTypeAt = 6;
constexpr uint32_t kObjectIdAt = 10;
constexpr uint32_t kAttributeIdAt = 14;
constexpr uint32_t kDataSizeAt = 18;

class raw_engine final : public engine {
 public:
  static void write_record_header(uint8_t* h, uint32_t id, uint32_t attribute, uint32_t size) {
    put_u16(h, kBlockTag);
    put_u16(h + 2, kRecordHeaderSize);
    put_u16(h + 4, 0);
    put_u32(h + kObjectTypeAt, kType);
    put_u32(h + kObjectIdAt, id);
    put_u32(h + kAttributeIdAt, attribute);
    put_u32(h + kDataSizeAt, size);
  }

  // The bytes gathered in memory and written in one pass, 1 MiB per write.
  void build(const std::string& path, const data_plan& plan, const value_maker& values) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("open %s: %s", path.c_str(), std::strerror(errno));
    constexpr size_t kChunk = size_t(1) << 20;
    std::vector<uint8_t> out;
    out.reserve(kChunk + kFileHeaderSize + 2 * plan.s + 4 * kRecordHeaderSize);
    auto drain = [&](bool all) {
      size_t done = 0;
      while (out.size() - done >= (all ? 1 : kChunk)) {
        size_t want = all ? out.size() - done : kChunk;
        ssize_t n = ::write(fd, out.data() + done, want);
        if (n <= 0) fail("write %s: %s", path.c_str(), std::strerror(errno));
        done += size_t(n);
      }
      out.erase(out.begin(), out.begin() + ptrdiff_t(done));
    };
    uint8_t header[kFileHeaderSize] = {};
    std::memcpy(header, kFileSignature, sizeof kFileSignature);
    put_u16(header + 16, kFileHeaderSize);
    put_u16(header + 18, kFileVersion);
    out.insert(out.end(), header, header + sizeof header);
    std::vector<uint8_t> value(2 * plan.s);
    uint8_t h[kRecordHeaderSize];
    for (uint32_t i = 0; i < plan.n; ++i) {
      write_record_header(h, i + 1, kObjectRecord, 0);
      out.insert(out.end(), h, h + sizeof h);
      for (uint32_t a = 1; a <= plan.k; ++a) {
        write_record_header(h, i + 1, a, plan.s);
        values.make(plan.first_code(i, a), plan.s, value.data());
        out.insert(out.end(), h, h + sizeof h);
        out.insert(out.end(), value.data(), value.data() + plan.s);
      }
      if (out.size() >= kChunk) drain(false);
    }
    drain(true);
    if (::close(fd) != 0) fail("close %s failed", path.c_str());
  }

  void open(const std::string& path, const data_plan& plan) override {
    path_ = path;
    plan_ = plan;
    fd_ = ::open(path.c_str(), O_RDONLY);
    if (fd_ < 0) fail("open %s: %s", path.c_str(), std::strerror(errno));
  }
  void close() override {
    ::close(fd_);
    fd_ = -1;
  }

  void walk(std::vector<uint32_t>& ids) override {
    pass(false, [&](const uint8_t* h, uint32_t) {
      if (get_u32(h + kObjectTypeAt) == kType && get_u32(h + kAttributeIdAt) == kObjectRecord)
        ids.push_back(get_u32(h + kObjectIdAt));
    });
  }

  bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
           uint32_t* size) override {
    uint32_t want = std::min(cap, plan_.s);
    if (::pread(fd_, buffer, want, value_offset(id - 1, attribute)) != ssize_t(want))
      fail("short pread");
    *size = plan_.s;
    return true;
  }

  void scan(scan_sink& sink) override {
    uint8_t buffer[4096];
    pass(true, [&](const uint8_t* h, uint32_t size) {
      if (get_u32(h + kObjectTypeAt) != kType || get_u32(h + kAttributeIdAt) == kObjectRecord)
        return;
      uint32_t n = std::min<uint32_t>(size, sizeof buffer);
      std::memcpy(buffer, h + kRecordHeaderSize, n);
      sink.add(buffer, n);
    });
  }

 private:
  // One sequential pass over the records in reads of kPassBlock bytes, each
  // header decoded where it lies in the block. A record whose header (walk)
  // or whole extent (scan) runs past the block starts the next read.
  template <typename Visit>
  void pass(bool need_data, Visit visit) {
    // Left uninitialised: the reads fill it.
    if (!block_) block_.reset(new uint8_t[kPassBlock]);
    uint64_t at = kFileHeaderSize;
    for (;;) {
      ssize_t got = ::pread(fd_, block_.get(), kPassBlock, off_t(at));
      if (got < 0) fail("pread: %s", std::strerror(errno));
      const uint8_t* p = block_.get();
      const uint8_t* end = p + got;
      while (end - p >= ssize_t(kRecordHeaderSize)) {
        uint32_t size = get_u32(p + kDataSizeAt);
        uint32_t extent = kRecordHeaderSize + size;
        if (need_data && end - p < ssize_t(extent)) break;
        visit(p, size);
        if (end - p < ssize_t(extent)) {
          // The header fits, the data runs on: skip it in the file.
          p += extent;
          break;
        }
        p += extent;
      }
      if (p == block_.get() && got > 0) fail("a record larger than the read block");
      at += uint64_t(p - block_.get());
      if (got < ssize_t(kPassBlock)) {
        if (p != end) fail("short record");
        return;
      }
    }
  }

  off_t value_offset(uint32_t object, uint32_t attribute) const {
    uint64_t object_span = kRecordHeaderSize + plan_.k * uint64_t(kRecordHeaderSize + plan_.s);
    return off_t(kFileHeaderSize + object * object_span + kRecordHeaderSize +
                 (attribute - 1) * uint64_t(kRecordHeaderSize + plan_.s) + kRecordHeaderSize);
  }

  static constexpr size_t kPassBlock = size_t(1) << 20;
  std::string path_;
  data_plan plan_;
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> block_;
};

}  // namespace

std::unique_ptr<engine> make_raw_engine() { return std::make_unique<raw_engine>(); }

}  // namespace xferdb_bench
