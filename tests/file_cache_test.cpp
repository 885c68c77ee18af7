// SPDX-License-Identifier: MIT
// The file cache: the bytes it holds are the file's through every kind of
// write (whole, torn, failed), cut and failed cut, across chunk boundaries;
// and a database whose file another process shortens never crashes a reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "test_support.h"
#include "xferdb/file/file_cache.h"
#include "xferdb/store/database.h"
#include "xferdb/platform/platform.h"

using namespace odb_test;
using odb::odb_file_cache;

namespace {

constexpr int64_t kChunk = odb::ODB_FILE_CACHE_CHUNK_SIZE;

std::u16string u16(const std::string& ascii_path) {
  auto w = widen(ascii_path);
  return std::u16string(w.begin(), w.end());
}

// A file on disk driven through the platform layer, with a cache beside it
// told of every change the way the stream tells it.
class cached_file {
 public:
  explicit cached_file(const std::string& path)
      : file_(odb::odb_platform_open(u16(path).c_str(), odb::odb_file_access::create)) {}
  ~cached_file() {
    cache_.release();
    odb::odb_platform_close(file_);
  }
  cached_file(const cached_file&) = delete;
  cached_file& operator=(const cached_file&) = delete;

  bool is_open() const { return file_ != odb::odb_no_file; }
  int64_t length() const {
    int64_t n = 0;
    EXPECT_TRUE(odb::odb_platform_file_length(file_, n));
    return n;
  }
  bytes on_disk(int64_t offset, uint32_t count) const {
    bytes out(count);
    const int64_t n = odb::odb_platform_read_at(file_, out.data(), count, offset);
    out.resize(static_cast<std::size_t>(std::max<int64_t>(n, 0)));
    return out;
  }
  void raw_write(int64_t offset, const bytes& data) {
    if (data.empty()) return;
    ASSERT_EQ(odb::odb_platform_write_at(file_, data.data(), static_cast<uint32_t>(data.size()),
                                         offset),
              static_cast<int64_t>(data.size()));
  }

  // A write of which `reached` bytes got to the file; the rest of the range
  // gets other bytes, as a failed write may leave anything there.
  void write(int64_t offset, const bytes& data, int64_t reached, std::mt19937& random) {
    const int64_t kept = std::max<int64_t>(reached, 0);
    raw_write(offset, bytes(data.begin(), data.begin() + kept));
    if (kept < static_cast<int64_t>(data.size())) {
      bytes junk(data.size() - kept);
      for (auto& b : junk) b = static_cast<uint8_t>(random());
      raw_write(offset + kept, junk);
    }
    cache_.note_write(offset, data.data(), static_cast<uint32_t>(data.size()), reached);
  }
  // The same write put together in the cache's own bytes first, the way the
  // stream writes a span the cache holds, when the cache has room for it.
  // False when it has not (nothing changed then).
  bool write_in_place(int64_t offset, const bytes& data, int64_t reached, std::mt19937& random) {
    const auto count = static_cast<uint32_t>(data.size());
    uint8_t* room = cache_.room_for(offset, count, length());
    if (room == nullptr) return false;
    // Every byte before the write and every byte of it the file has is held.
    const int64_t on_disk = std::min<int64_t>(offset + count, length());
    if (offset > 0) {
      EXPECT_EQ(cache_.held_at(offset - 1, 1), room - 1);
    }
    if (on_disk > offset) {
      EXPECT_EQ(cache_.held_at(offset, static_cast<uint32_t>(on_disk - offset)), room);
    }
    std::memcpy(room, data.data(), count);
    const int64_t kept = std::max<int64_t>(reached, 0);
    raw_write(offset, bytes(data.begin(), data.begin() + kept));
    if (kept < static_cast<int64_t>(count)) {
      bytes junk(count - kept);
      for (auto& b : junk) b = static_cast<uint8_t>(random());
      raw_write(offset + kept, junk);
    }
    cache_.note_write(offset, room, count, reached);
    return true;
  }
  // A cut, or one that failed and left the file as it was: either way
  // nothing from length on is held afterwards.
  void cut(int64_t length, bool succeeds) {
    if (succeeds) {
      ASSERT_TRUE(odb::odb_platform_truncate(file_, length));
    }
    cache_.note_cut(length);
    uint8_t byte;
    for (int64_t at = length; at < this->length(); at = (at / kChunk + 1) * kChunk) {
      ASSERT_EQ(cache_.copy_out(&byte, 1, at), 0u) << "held at " << at << " after a cut to " << length;
    }
  }
  const odb_file_cache& cache() const { return cache_; }
  uint8_t* room_for(int64_t offset, uint32_t count) { return cache_.room_for(offset, count, length()); }
  // Reads through the cache at offset, filling it: whatever it gives must be
  // the file's bytes.
  void check_read(int64_t offset) {
    uint32_t held = 0;
    const uint8_t* p = cache_.hold(file_, length(), offset, held);
    if (p == nullptr) return;
    const uint32_t n = std::min<uint32_t>(held, 300);
    ASSERT_EQ(bytes(p, p + n), on_disk(offset, n)) << "held bytes at " << offset;
    bytes copy(n);
    ASSERT_EQ(cache_.copy_out(copy.data(), n, offset), n);
    ASSERT_EQ(copy, on_disk(offset, n));
  }
  // The held bytes in a window around offset, compared with the file.
  void check_held_around(int64_t offset) {
    for (int64_t at = std::max<int64_t>(0, offset - 300); at < offset + 300; at += 37) {
      uint8_t out[64];
      const uint32_t n = cache_.copy_out(out, sizeof out, at);
      if (n == 0) continue;
      ASSERT_LE(at + n, length()) << "held past the end of the file";
      ASSERT_EQ(bytes(out, out + n), on_disk(at, n)) << "held bytes at " << at;
    }
  }
  // Every byte the cache claims, compared with the file.
  void check_everything_held() {
    const int64_t end = std::min<int64_t>(odb::ODB_FILE_CACHE_BUDGET, 3 * kChunk);
    bytes out(static_cast<std::size_t>(kChunk));
    for (int64_t at = 0; at < end;) {
      const uint32_t n = cache_.copy_out(out.data(), static_cast<uint32_t>(kChunk), at);
      if (n == 0) {
        at = (at / kChunk + 1) * kChunk;
        continue;
      }
      ASSERT_LE(at + n, length()) << "held past the end of the file";
      ASSERT_EQ(bytes(out.begin(), out.begin() + n), on_disk(at, n)) << "held bytes from " << at;
      at += n;
    }
    EXPECT_LE(cache_.bytes_held(), length());
    EXPECT_LE(cache_.bytes_allocated(), std::max<int64_t>(length(), cache_.bytes_held()) + kChunk);
  }
 private:
  odb::odb_file file_;
  odb_file_cache cache_{};
};

TEST(FileCache, HeldBytesStayTheFilesThroughEveryWriteAndCut) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    scratch_dir dir;
    cached_file f(dir.file("c.bin"));
    ASSERT_TRUE(f.is_open());
    std::mt19937 random(seed);
    auto pick = [&](int64_t below) {
      return below <= 0 ? 0 : static_cast<int64_t>(random() % static_cast<uint64_t>(below));
    };
    // A start across three chunks, written whole, then read so that the
    // cache fills.
    bytes start(static_cast<std::size_t>(kChunk + 5000));
    for (auto& b : start) b = static_cast<uint8_t>(random());
    f.write(0, start, static_cast<int64_t>(start.size()), random);
    for (int64_t at = 0; at < f.length(); at += 4096) ASSERT_NO_FATAL_FAILURE(f.check_read(at));

    for (int step = 0; step < 200; ++step) {
      const int64_t length = f.length();
      const int kind = static_cast<int>(random() % 10);
      if (kind < 7) {
        // A write near a chunk boundary or anywhere, inside or appended, whole,
        // torn (a prefix reached the file) or failed (nothing known).
        int64_t offset = random() % 2 ? pick(length + 1)
                                      : std::max<int64_t>(0, (pick(2) + 1) * kChunk - pick(64));
        offset = std::min(offset, length);  // the stream writes no holes
        bytes data(static_cast<std::size_t>(1 + pick(random() % 4 ? 100 : 70000)));
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const int how = static_cast<int>(random() % 4);
        const int64_t reached = how == 0 ? -1
                                : how == 1 ? pick(static_cast<int64_t>(data.size()))
                                           : static_cast<int64_t>(data.size());
        if (random() % 2 == 0 || !f.write_in_place(offset, data, reached, random)) {
          f.write(offset, data, reached, random);
        }
        ASSERT_NO_FATAL_FAILURE(f.check_held_around(offset));
        ASSERT_NO_FATAL_FAILURE(f.check_held_around(offset + static_cast<int64_t>(data.size())));
      } else if (kind < 9) {
        ASSERT_NO_FATAL_FAILURE(f.cut(pick(length + 1), random() % 4 != 0));
      } else {
        for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(f.check_read(pick(f.length())));
      }
      // Every held byte now and then; around the chunk boundaries always.
      if (step % 25 == 24) {
        ASSERT_NO_FATAL_FAILURE(f.check_everything_held()) << "after step " << step;
      }
      for (int64_t edge = kChunk; edge <= 2 * kChunk; edge += kChunk) {
        ASSERT_NO_FATAL_FAILURE(f.check_held_around(edge)) << "after step " << step;
      }
    }
  }
}

TEST(FileCache, HoldsNothingPastTheFileOrItsBudget) {
  scratch_dir dir;
  cached_file f(dir.file("c.bin"));
  ASSERT_TRUE(f.is_open());
  std::mt19937 random(7);
  f.write(0, bytes(1000, 0x41), 1000, random);
  f.check_read(0);
  f.check_everything_held();
  // A file of 1,000 bytes takes 1,000 bytes, not a chunk.
  EXPECT_EQ(f.cache().bytes_held(), 1000);
  EXPECT_EQ(f.cache().bytes_allocated(), 1000);
  odb_file_cache cache{};
  EXPECT_EQ(cache.bytes_held(), 0);
  uint32_t held = 0;
  EXPECT_EQ(cache.hold(odb::odb_no_file, odb::ODB_FILE_CACHE_BUDGET + 10,
                       odb::ODB_FILE_CACHE_BUDGET, held),
            nullptr);
  EXPECT_EQ(cache.hold(odb::odb_no_file, 100, 100, held), nullptr);
  EXPECT_EQ(held, 0u);
  cache.release();
}

// Room for a write in place is given only inside one chunk that holds every
// byte before it and every byte of it that the file has, and has room for
// the rest.
TEST(FileCache, GivesRoomInPlaceOnlyWhereItHoldsTheBytesAround) {
  scratch_dir dir;
  cached_file f(dir.file("c.bin"));
  ASSERT_TRUE(f.is_open());
  std::mt19937 random(3);
  const int64_t size = kChunk + 1000;
  f.write(0, bytes(static_cast<std::size_t>(size), 0x41), size, random);
  f.check_read(0);       // the first chunk, whole
  f.check_read(kChunk);  // the 1,000 bytes of the second
  f.cut(kChunk + 600, true);
  struct room_case {
    const char* what;
    int64_t offset;
    uint32_t count;
    bool given;
  };
  const room_case cases[] = {
      {"inside the first chunk", 100, 50, true},
      {"to the end of the first chunk", kChunk - 50, 50, true},
      {"across the chunk boundary", kChunk - 10, 20, false},
      {"over the end of the file, within the chunk's room", kChunk + 590, 300, true},
      {"past the chunk's room", kChunk + 590, 500, false},
      {"after a byte that is not held", kChunk + 700, 10, false},
      {"empty", 100, 0, false},
      {"before the file", -1, 10, false},
      {"past the budget", odb::ODB_FILE_CACHE_BUDGET - 5, 10, false},
  };
  for (const room_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f.room_for(c.offset, c.count) != nullptr, c.given);
  }
}

// Another process cuts the file of an open database: every read gives the
// value that was written or a result code, and the handle goes on working.
TEST(FileCache, AFileShortenedUnderneathNeverCrashesAReader) {
  scratch_dir dir;
  const std::string path = dir.file("short.xdb");
  odb_database* db = nullptr;
  ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
  const uint32_t kObjects = 400;
  const auto value_of = [](uint32_t id, uint32_t attribute) {
    std::string v(40 + id % 50, static_cast<char>('a' + (id + attribute) % 26));
    std::memcpy(v.data(), &id, sizeof id);
    return v;
  };
  for (uint32_t i = 0; i < kObjects; ++i) {
    uint32_t id = 0;
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_OK);
    for (uint32_t a = 1; a <= 3; ++a) {
      const std::string v = value_of(id, a);
      ASSERT_EQ(ODB_obj_set_attribute(ctx, a, 0, v.data(), static_cast<uint32_t>(v.size())),
                ODB_OK);
    }
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
  }
  ASSERT_EQ(ODB_close(db), ODB_OK);
  const int64_t full = file_size(path);

  // The open reads the whole file, and holds it: the header's promise.
  ASSERT_EQ(open_db(path, ODB_INIT_READ_ONLY, &db), ODB_OK);
  EXPECT_EQ(db->stream.bytes_held(), std::min<int64_t>(full, ODB_FILE_BYTES_HELD_MAX));
  ASSERT_EQ(ODB_close(db), ODB_OK);

  for (const int64_t keep : {full / 2, int64_t{148}, int64_t{0}}) {
    SCOPED_TRACE("cut to " + std::to_string(keep));
    ASSERT_EQ(open_db(path, 0, &db), ODB_OK);
    std::error_code error;
    std::filesystem::resize_file(path, static_cast<uintmax_t>(keep), error);
    if (error) {
      ODB_close(db);
      GTEST_SKIP() << "the file cannot be cut while it is open here: " << error.message();
    }
    for (uint32_t id = 1; id <= kObjects; ++id) {
      odb_object_ctx* ctx = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, 3, id, 0, &ctx), ODB_OK);
      for (uint32_t a = 1; a <= 3; ++a) {
        char buffer[128] = {};
        uint32_t size = sizeof buffer;
        const uint32_t code = ODB_obj_get_attribute(ctx, a, 0, buffer, &size);
        if (code == ODB_OK) {
          EXPECT_EQ(std::string(buffer, size), value_of(id, a)) << id << "/" << a;
        } else {
          EXPECT_EQ(code, ODB_E_READ) << id << "/" << a;
        }
      }
      ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    }
    // Writes go on as the file lets them; a later open sees a whole file or
    // refuses it with a code.
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &ctx), ODB_OK);
    const std::string v = value_of(1, 1);
    ODB_obj_set_attribute(ctx, 1, 0, v.data(), static_cast<uint32_t>(v.size()));
    ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    ODB_close(db);
    // Back to the whole file for the next cut.
    std::filesystem::remove(path);
    ASSERT_EQ(open_db(path, ODB_INIT_CREATE, &db), ODB_OK);
    for (uint32_t i = 0; i < kObjects; ++i) {
      uint32_t id = 0;
      ASSERT_EQ(ODB_obj_new(db, 3, &id, &ctx), ODB_OK);
      for (uint32_t a = 1; a <= 3; ++a) {
        const std::string w = value_of(id, a);
        ASSERT_EQ(ODB_obj_set_attribute(ctx, a, 0, w.data(), static_cast<uint32_t>(w.size())),
                  ODB_OK);
      }
      ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
    }
    ASSERT_EQ(ODB_close(db), ODB_OK);
  }
}

}  // namespace
