// SPDX-License-Identifier: MIT
// The write-back stream: what reaches the file when, what a reader sees, and
// what a failure leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "test_support.h"
#include "xferdb/core/fault_injection.h"
#include "xferdb/file/stream.h"

using namespace odb_test;
using odb::odb_fault_kind;
using odb::odb_stream;

namespace {

std::u16string u16(const std::string& ascii_path) {
  auto w = widen(ascii_path);
  return std::u16string(w.begin(), w.end());
}

class plan_guard {
 public:
  plan_guard() { odb::odb_active_fault_plan = &plan; }
  ~plan_guard() { odb::odb_active_fault_plan = nullptr; }
  odb::odb_fault_plan plan;
  void fail_nth(odb_fault_kind kind, uint64_t n) { plan.countdown[static_cast<unsigned>(kind)] = n; }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("s.bin");
    ASSERT_TRUE(stream.open(u16(path).c_str(), odb::odb_file_access::create));
  }
  void TearDown() override {
    if (stream.is_open()) stream.close();
  }
  void put(int64_t at, const std::string& text) {
    ASSERT_TRUE(stream.seek(at));
    ASSERT_TRUE(stream.write(text.data(), static_cast<uint32_t>(text.size())));
  }
  std::string get(int64_t at, uint32_t n) {
    std::string out(n, '?');
    EXPECT_TRUE(stream.seek(at));
    EXPECT_TRUE(stream.read(out.data(), n));
    return out;
  }
  scratch_dir dir;
  std::string path;
  odb_stream stream{};
};

TEST_F(StreamTest, GathersAdjacentWritesUntilFlushAndReadsSeeThem) {
  put(0, "abc");
  put(3, "def");
  EXPECT_EQ(file_size(path), 0);  // still pending
  EXPECT_EQ(get(1, 4), "bcde");
  int64_t length = 0;
  ASSERT_TRUE(stream.seek_end(length));
  EXPECT_EQ(length, 6);
  ASSERT_TRUE(stream.flush());
  EXPECT_EQ(file_size(path), 6);
}

TEST_F(StreamTest, WritesElsewhereStayPendingAndOverlapsKeepTheLastBytes) {
  put(0, "0123456789");
  put(2, "xy");   // inside the first piece
  put(20, "far");  // past the end: the bytes between are not the stream's
  put(8, "ABCD");  // over the end of the first piece and beyond
  EXPECT_EQ(file_size(path), 0);
  EXPECT_EQ(get(0, 12), "01xy4567ABCD");
  char c;
  ASSERT_TRUE(stream.seek(12));
  EXPECT_FALSE(stream.read(&c, 1)) << "a byte that was never written was read";
  ASSERT_TRUE(stream.close());
  const bytes content = read_file(path);
  ASSERT_EQ(content.size(), 23u);
  EXPECT_EQ(std::string(content.begin(), content.begin() + 12), "01xy4567ABCD");
  EXPECT_EQ(std::string(content.begin() + 20, content.end()), "far");
}

// Runs a few bytes apart over bytes on disk go out as one platform write
// that keeps the bytes between them; bytes written with write_after() go out
// after every other, and a later write over them still wins.
TEST_F(StreamTest, FlushJoinsCloseRunsAndWritesLaterBytesLast) {
  put(0, std::string(64, '.'));
  ASSERT_TRUE(stream.flush());
  put(40, "DD");
  ASSERT_TRUE(stream.seek(4));
  ASSERT_TRUE(stream.write_after("LL", 2));
  ASSERT_TRUE(stream.seek(20));
  ASSERT_TRUE(stream.write_after("ll", 2));
  put(2, "AAAAAA");  // over the first later piece
  put(30, "BB");
  EXPECT_TRUE(stream.has_later_writes());
  const std::string want = "..AAAAAA............ll........BB........DD......................";
  EXPECT_EQ(get(0, 64), want);
  plan_guard counting;
  ASSERT_TRUE(stream.flush());
  EXPECT_FALSE(stream.has_later_writes());
  // Pass one, [2, 42) in one write; pass two, [4, 22) in one.
  EXPECT_EQ(counting.plan.seen[static_cast<unsigned>(odb_fault_kind::flush)], 2u);
  const bytes content = read_file(path);
  EXPECT_EQ(std::string(content.begin(), content.end()), want);
}

// Thousands of pieces scattered over megabytes, some at the same offset,
// some over one another, a quarter of them written with write_after(), and
// some appended one after another: the flush sorts them by many digits. What
// reaches the file is what a reader saw; when the flush is torn in its first
// pass, no byte that only the later pieces change is on disk, and every byte
// is the old one or the one of the first pass.
TEST_F(StreamTest, ManyScatteredPiecesGoOutInFileOrderWithLaterBytesLast) {
  constexpr uint32_t kFile = 8u << 20;
  const std::string base(kFile, '.');
  for (const bool fail_first_write : {false, true}) {
    SCOPED_TRACE(fail_first_write ? "first platform write fails" : "flush succeeds");
    if (stream.is_open()) stream.close();
    ASSERT_TRUE(stream.open(u16(path).c_str(), odb::odb_file_access::create));
    ASSERT_TRUE(stream.truncate(0));
    for (uint32_t at = 0; at < kFile; at += 60000) {
      put(at, base.substr(at, std::min<uint32_t>(60000, kFile - at)));
    }
    ASSERT_TRUE(stream.flush());
    std::string want = base;
    std::string first_want = base;  // the bytes of write() alone
    std::vector<uint8_t> first_pass(kFile, 0);  // covered by a write()
    std::vector<uint8_t> second_pass(kFile, 0);
    uint64_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      return static_cast<uint32_t>(seed >> 33);
    };
    int64_t at = 0;
    int64_t end = kFile;
    for (int i = 0; i < 6000; ++i) {
      const uint32_t kind = next() % 8;
      if (kind == 0) {
        // at stays: a piece at the same offset as the one before
      } else if (kind == 1) {
        at = end;  // an append after the last piece
      } else {
        at = next() % (kFile - 64);
      }
      const uint32_t length = 1 + next() % 40;
      const std::string text(length, static_cast<char>('A' + next() % 26));
      const bool later = next() % 4 == 0;
      ASSERT_TRUE(stream.seek(at));
      if (later) {
        ASSERT_TRUE(stream.write_after(text.data(), length));
      } else {
        ASSERT_TRUE(stream.write(text.data(), length));
      }
      if (at + length > static_cast<int64_t>(want.size())) {
        want.resize(at + length, '.');
        first_want.resize(at + length, '.');
      }
      if (at + length > static_cast<int64_t>(first_pass.size())) {
        first_pass.resize(at + length, 0);
        second_pass.resize(at + length, 0);
      }
      want.replace(at, length, text);
      if (!later) first_want.replace(at, length, text);
      std::fill_n((later ? second_pass : first_pass).begin() + at, length, 1);
      end = at + length;
    }
    ASSERT_EQ(get(0, static_cast<uint32_t>(want.size())), want);
    if (!fail_first_write) {
      ASSERT_TRUE(stream.close());
      const bytes content = read_file(path);
      ASSERT_EQ(content.size(), want.size());
      EXPECT_TRUE(std::equal(content.begin(), content.end(), want.begin()));
      continue;
    }
    {
      // A platform write of the first pass spans at most 256 KiB of the
      // 8 MiB: the twentieth is torn inside the first pass.
      plan_guard faults;
      faults.plan.short_write_keep = 100;
      faults.fail_nth(odb_fault_kind::flush, 20);
      EXPECT_FALSE(stream.flush());
    }
    EXPECT_FALSE(stream.close());
    const bytes content = read_file(path);
    ASSERT_EQ(content.size(), base.size());  // the appends at the end did not go out
    size_t checked = 0;
    size_t changed = 0;
    for (size_t i = 0; i < content.size(); ++i) {
      ASSERT_TRUE(content[i] == '.' || content[i] == static_cast<uint8_t>(first_want[i])) << i;
      if (content[i] != '.') ++changed;
      if (second_pass[i] != 0 && first_pass[i] == 0) {
        ASSERT_EQ(content[i], '.') << "a later byte at " << i << " went out in the first pass";
        ++checked;
      }
    }
    EXPECT_GT(checked, 1000u);
    EXPECT_GT(changed, 100u);  // the first writes went out
  }
}

// A torn first pass leaves every byte of the second pass out, and the stream
// tells which ranges were pending.
TEST_F(StreamTest, TornFirstPassLeavesTheSecondOut) {
  put(0, std::string(32, '.'));
  ASSERT_TRUE(stream.flush());
  ASSERT_TRUE(stream.seek(4));
  ASSERT_TRUE(stream.write_after("F", 1));
  put(10, "0123456789");
  {
    plan_guard faults;
    faults.plan.short_write_keep = 3;
    faults.fail_nth(odb_fault_kind::flush, 1);
    EXPECT_FALSE(stream.flush());
  }
  const bytes content = read_file(path);
  EXPECT_EQ(std::string(content.begin(), content.end()), "..........012..................." );
  ASSERT_EQ(stream.lost_range_count(), 2u);
  EXPECT_EQ(stream.lost_range(0).start, 4);
  EXPECT_EQ(stream.lost_range(0).end, 5);
  EXPECT_EQ(stream.lost_range(1).start, 10);
  EXPECT_EQ(stream.lost_range(1).end, 20);
}

// Reads find pending bytes on any page, a piece across a page boundary
// included, and no longer find the ones taken back.
TEST_F(StreamTest, ReadsFindPendingBytesOnEveryPageTheyTouch) {
  put(0, std::string(3 * 4096, '.'));
  ASSERT_TRUE(stream.flush());
  put(4096 - 2, "ABCD");  // across the first boundary
  put(2 * 4096 + 7, "E");
  EXPECT_EQ(get(4096 - 2, 2), "AB");
  EXPECT_EQ(get(4096, 2), "CD");
  EXPECT_EQ(get(2 * 4096 + 6, 3), ".E.");
  const odb_stream::mark before = stream.pending_mark();
  put(100, "F");
  EXPECT_EQ(get(100, 1), "F");
  stream.roll_back(before);
  EXPECT_EQ(get(100, 1), ".");
  stream.discard_from(2 * 4096);
  EXPECT_EQ(get(2 * 4096 + 7, 1), ".");
  EXPECT_EQ(get(4096, 2), "CD");
}

TEST_F(StreamTest, ReadsMixDiskAndPendingBytes) {
  put(0, "aaaaaaaaaa");
  ASSERT_TRUE(stream.flush());
  put(4, "BB");  // pending, over bytes already on disk
  EXPECT_EQ(get(0, 10), "aaaaBBaaaa");
  char c;
  ASSERT_TRUE(stream.seek(10));
  EXPECT_FALSE(stream.read(&c, 1));  // past the end
}

TEST_F(StreamTest, DiscardTakesBackOnlyPendingBytes) {
  put(0, "keep");
  ASSERT_TRUE(stream.flush());
  put(4, "drop");
  stream.discard_from(4);
  int64_t length = 0;
  ASSERT_TRUE(stream.seek_end(length));
  EXPECT_EQ(length, 4);
  ASSERT_TRUE(stream.close());
  EXPECT_EQ(file_size(path), 4);
}

TEST_F(StreamTest, AppendsOfEverySmallSizeKeepEachByte) {
  // Appends that continue the last piece take the inline path, which copies
  // short counts in overlapping moves: every count from 0 to 80 and a few
  // larger ones, each filled with bytes that differ in place and per write.
  std::vector<uint8_t> model;
  uint8_t next = 1;
  const uint32_t larger[] = {127, 128, 129, 1000, 4095, 4096, 4097};
  std::vector<uint32_t> counts;
  for (uint32_t n = 0; n <= 80; ++n) counts.push_back(n);
  counts.insert(counts.end(), std::begin(larger), std::end(larger));
  for (int round = 0; round < 2; ++round) {
    for (uint32_t n : counts) {
      std::vector<uint8_t> chunk(n + 16, 0xEE);  // bytes past the count must not be taken
      for (uint32_t i = 0; i < n; ++i) chunk[i] = next++;
      ASSERT_TRUE(stream.seek(static_cast<int64_t>(model.size())));
      ASSERT_TRUE(stream.write(chunk.data(), n));
      model.insert(model.end(), chunk.begin(), chunk.begin() + n);
    }
  }
  std::string pending = get(0, static_cast<uint32_t>(model.size()));
  EXPECT_TRUE(std::equal(model.begin(), model.end(),
                         reinterpret_cast<const uint8_t*>(pending.data())));
  ASSERT_TRUE(stream.flush());
  const auto on_disk = read_file(path);
  ASSERT_EQ(on_disk.size(), model.size());
  EXPECT_TRUE(std::equal(model.begin(), model.end(), on_disk.begin()));
}

TEST_F(StreamTest, SmallWriteIsNeverSplitAcrossFlushes) {
  // Gathered writes up to 16 bytes short of a full buffer.
  const std::string piece(odb::ODB_STREAM_DIRECT_WRITE - 1, 'f');
  int64_t filled = 0;
  while (filled + static_cast<int64_t>(piece.size()) <= odb::ODB_STREAM_BUFFER_SIZE) {
    put(filled, piece);
    filled += static_cast<int64_t>(piece.size());
  }
  ASSERT_LT(odb::ODB_STREAM_BUFFER_SIZE - filled, 22);
  EXPECT_EQ(file_size(path), 0);
  put(filled, std::string(22, 'h'));  // does not fit the rest
  // The filler went to disk alone; the 22 bytes are all still pending.
  EXPECT_EQ(file_size(path), filled);
  stream.discard_from(filled);
  ASSERT_TRUE(stream.close());
  EXPECT_EQ(file_size(path), filled);
}

TEST_F(StreamTest, FailedFlushLosesPendingBytesAndRefusesLaterWrites) {
  put(0, "first");
  {
    plan_guard faults;
    faults.fail_nth(odb_fault_kind::flush, 1);
    EXPECT_FALSE(stream.flush());
  }
  EXPECT_TRUE(stream.lost_writes());
  EXPECT_EQ(stream.disk_length(), 0);
  ASSERT_TRUE(stream.seek(0));
  EXPECT_FALSE(stream.write("x", 1));
  EXPECT_FALSE(stream.close());  // the loss is reported again at close
}

TEST_F(StreamTest, TornFlushReportsHowFarTheFileReaches) {
  put(0, "0123456789");
  {
    plan_guard faults;
    faults.plan.short_write_keep = 3;
    faults.fail_nth(odb_fault_kind::flush, 1);
    EXPECT_FALSE(stream.flush());
  }
  EXPECT_EQ(stream.disk_length(), 3);
  EXPECT_EQ(file_size(path), 3);
  ASSERT_TRUE(stream.truncate(1));
  EXPECT_EQ(file_size(path), 1);
}

TEST_F(StreamTest, ShortWriteThatContinuesDeliversEverything) {
  put(0, "0123456789");
  {
    plan_guard faults;
    faults.plan.short_write_keep = 4;
    faults.plan.short_write_continues = true;
    faults.fail_nth(odb_fault_kind::flush, 1);
    EXPECT_TRUE(stream.flush());
  }
  EXPECT_FALSE(stream.lost_writes());
  ASSERT_TRUE(stream.close());
  const bytes content = read_file(path);
  EXPECT_EQ(std::string(content.begin(), content.end()), "0123456789");
}

TEST_F(StreamTest, InjectedWriteFailureAcceptsNothing) {
  put(0, "ab");
  {
    plan_guard faults;
    faults.fail_nth(odb_fault_kind::write, 1);
    ASSERT_TRUE(stream.seek(2));
    EXPECT_FALSE(stream.write("cd", 2));
  }
  EXPECT_FALSE(stream.lost_writes());
  int64_t length = 0;
  ASSERT_TRUE(stream.seek_end(length));
  EXPECT_EQ(length, 2);
}

TEST_F(StreamTest, LargeWriteGoesStraightToTheFile) {
  const std::string big(odb::ODB_STREAM_DIRECT_WRITE + 5, 'z');
  put(0, big);
  EXPECT_EQ(file_size(path), static_cast<int64_t>(big.size()));
  EXPECT_EQ(get(big.size() - 3, 3), "zzz");
}

// Small reads close to one another are served from a block read ahead of
// them. Whatever changes the file afterwards (a flushed rewrite, pending bytes
// over it, a torn flush, a cut and new bytes) must show in the next read.
TEST_F(StreamTest, ReadsNextToEachOtherSeeEveryChangeOfTheFile) {
  const uint32_t block = odb::ODB_STREAM_READ_BLOCK_SIZE;
  std::string image(3 * block + 123, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>('a' + (i * 7) % 26);
  put(0, image);
  ASSERT_TRUE(stream.flush());

  // Windows of 1 to 40 bytes walked forwards and backwards, some of them
  // across a block boundary.
  // First the bytes around the change, while the block read before it may
  // still be held, then windows over the whole file.
  auto check_all = [&](const char* when, int64_t changed) {
    const int64_t from = std::max<int64_t>(0, changed - 8);
    ASSERT_EQ(get(from, 24), image.substr(from, 24)) << when << ", at the change";
    for (int64_t at = 0; at + 40 <= static_cast<int64_t>(image.size()); at += 997) {
      const uint32_t n = 1 + static_cast<uint32_t>(at % 40);
      ASSERT_EQ(get(at, n), image.substr(at, n)) << when << ", forwards at " << at;
    }
    for (int64_t at = static_cast<int64_t>(image.size()) - 30; at >= 0; at -= 613) {
      ASSERT_EQ(get(at, 30), image.substr(at, 30)) << when << ", backwards at " << at;
    }
    const int64_t edge = block - 5;  // across the first boundary
    ASSERT_EQ(get(edge, 10), image.substr(edge, 10)) << when;
  };
  check_all("after the first flush", 0);

  // A rewrite inside a block just read, flushed.
  ASSERT_EQ(get(block + 100, 8), image.substr(block + 100, 8));
  put(block + 104, "REWRITE");
  image.replace(block + 104, 7, "REWRITE");
  ASSERT_TRUE(stream.flush());
  check_all("after a flushed rewrite", block + 104);

  // Pending bytes over a block just read.
  ASSERT_EQ(get(2 * block + 1, 8), image.substr(2 * block + 1, 8));
  put(2 * block + 3, "PENDING");
  image.replace(2 * block + 3, 7, "PENDING");
  check_all("with pending bytes", 2 * block + 3);
  ASSERT_TRUE(stream.flush());

  // A cut into the last block, then new bytes there.
  ASSERT_EQ(get(3 * block + 40, 8), image.substr(3 * block + 40, 8));
  ASSERT_EQ(get(3 * block + 70, 8), image.substr(3 * block + 70, 8));
  ASSERT_TRUE(stream.truncate(3 * block + 60));
  image.resize(3 * block + 60);
  {
    char past[8];
    ASSERT_TRUE(stream.seek(3 * block + 64));
    EXPECT_FALSE(stream.read(past, sizeof past)) << "bytes past the cut were read";
  }
  put(3 * block + 60, std::string(63, 'Z'));
  image += std::string(63, 'Z');
  ASSERT_TRUE(stream.flush());
  check_all("after a cut and new bytes", 3 * block + 60);

  // A torn flush puts a prefix of the pending run on disk: reads show it.
  ASSERT_EQ(get(16, 8), image.substr(16, 8));
  put(20, "TORNWRITE");
  {
    plan_guard guard;
    guard.fail_nth(odb_fault_kind::flush, 1);
    guard.plan.short_write_keep = 4;
    EXPECT_FALSE(stream.flush());
  }
  image.replace(20, 4, "TORN");
  check_all("after a torn flush", 20);
}

TEST(StreamOpen, ReadOnlyStreamRefusesWritesAndMissingFileDoesNotOpen) {
  scratch_dir dir;
  odb_stream stream{};
  EXPECT_FALSE(stream.open(u16(dir.file("missing")).c_str(), odb::odb_file_access::update));
  EXPECT_FALSE(stream.is_open());
  write_file(dir.file("ro"), {1, 2, 3});
  ASSERT_TRUE(stream.open(u16(dir.file("ro")).c_str(), odb::odb_file_access::read_only));
  ASSERT_TRUE(stream.seek(0));
  EXPECT_FALSE(stream.write("x", 1));
  uint8_t got[3];
  ASSERT_TRUE(stream.seek(0));
  ASSERT_TRUE(stream.read(got, 3));
  EXPECT_EQ(got[2], 3);
  EXPECT_TRUE(stream.close());
}

}  // namespace
