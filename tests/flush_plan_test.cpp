// SPDX-License-Identifier: MIT
// The flush plan on piece tables made here, without a file: the order of the
// pieces, the runs of each pass, and the spans that go out as one write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "xferdb/file/flush_plan.h"

namespace {

using odb::odb_flush_pass;
using odb::odb_stream_piece;
using odb::odb_stream_run;

odb_stream_piece piece(int64_t offset, uint32_t length, bool later = false) {
  return odb_stream_piece{offset, length, 0, later ? 1u : 0u, 0};
}

// The piece numbers in the order the plan sorted them.
std::vector<uint32_t> sorted_numbers(const std::vector<odb_stream_piece>& pieces) {
  std::vector<uint64_t> order(pieces.size());
  std::vector<uint64_t> scratch(pieces.size());
  // The result counts the pieces that are not empty, and only that many entries of order are read
  // below.
  const uint32_t n = odb::odb_sort_pieces(pieces.data(), static_cast<uint32_t>(pieces.size()),
                                          order.data(), scratch.data());
  std::vector<uint32_t> numbers;
  // An order entry is a 64-bit word with the piece number in its low bits, so the mask has to be
  // applied before it can serve as an index.
  for (uint32_t k = 0; k < n; ++k) numbers.push_back(static_cast<uint32_t>(order[k] & odb::ODB_PIECE_MASK));
  return numbers;
}

// What a stable sort by offset gives, empty pieces left out.
std::vector<uint32_t> expected_numbers(const std::vector<odb_stream_piece>& pieces) {
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].length != 0) numbers.push_back(i);
  }
  // The numbers start out ascending, so the stable sort leaves the earlier piece first when two
  // share an offset.
  std::stable_sort(numbers.begin(), numbers.end(),
                   [&](uint32_t a, uint32_t b) { return pieces[a].offset < pieces[b].offset; });
  return numbers;
}

TEST(FlushPlan, SortsByOffsetKeepingTheOrderWrittenAtOneOffsetAndSkipsEmptyPieces) {
  // Both sorts: a few pieces (std::sort) and many (the radix sort), over
  // offsets that span few bits and many.
  uint64_t seed = 7;
  auto next = [&seed] {
    // The fixed start value makes a failure repeatable. The lambda returns the top 31 bits of the
    // state, since the low bits of such a generator repeat after short periods.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(seed >> 33);
  };
  // With a spread of 64 bytes, 300 pieces or more must share offsets, which puts the order at
  // equal offsets to the test; a spread of 2^40 gives offsets too wide for 32 bits.
  for (const uint32_t count : {1u, 5u, 300u, 1535u, 1536u, 5000u, 65536u}) {
    for (const int64_t spread : {int64_t{64}, int64_t{1} << 20, int64_t{1} << 40}) {
      SCOPED_TRACE(testing::Message() << count << " pieces over " << spread << " bytes");
      std::vector<odb_stream_piece> pieces;
      const int64_t base = int64_t{next()} << 8;  // offsets need not begin at 0
      for (uint32_t i = 0; i < count; ++i) {
        // Two 31-bit numbers are combined into 51 bits because one alone could not reach the whole
        // spread of 2^40.
        const int64_t offset = base + static_cast<int64_t>((uint64_t{next()} << 20 ^ next()) %
                                                           static_cast<uint64_t>(spread));
        pieces.push_back(piece(offset, next() % 10 == 0 ? 0 : 1 + next() % 40));
      }
      EXPECT_EQ(sorted_numbers(pieces), expected_numbers(pieces));
    }
  }
  EXPECT_TRUE(sorted_numbers({}).empty());
  EXPECT_TRUE(sorted_numbers({piece(10, 0), piece(20, 0)}).empty());
}

struct run_case {
  const char* name;
  std::vector<odb_stream_piece> pieces;
  odb_flush_pass pass;
  // A run is its start, its exclusive end and at, the number of bytes in the runs before it:
  // pieces [0, 10) and [100, 110) give runs with at 0 and 10.
  std::vector<odb_stream_run> runs;
  std::vector<uint32_t> run_of_piece;  // for the pieces of the pass
};

TEST(FlushPlan, GathersThePiecesOfAPassIntoRuns) {
  // In the overlap case 10 + 10 + 3 bytes of pieces cover only [0, 14), so the run has 14 bytes
  // and not 23. Where the first pass leaves out the piece [4, 8), the runs [0, 4) and [8, 12) stay
  // apart; with both passes [0, 4) and [4, 8) touch and become one run of 8 bytes.
  const std::vector<run_case> cases = {
      {"apart", {piece(100, 10), piece(0, 10)}, odb_flush_pass::first,
       {{0, 10, 0}, {100, 110, 10}}, {1, 0}},
      {"touching pieces join", {piece(0, 10), piece(10, 5)}, odb_flush_pass::first,
       {{0, 15, 0}}, {0, 0}},
      {"an overlap joins and counts its bytes once", {piece(0, 10), piece(4, 10), piece(2, 3)},
       odb_flush_pass::first, {{0, 14, 0}}, {0, 0, 0}},
      {"a piece inside another adds nothing", {piece(0, 20), piece(5, 5), piece(30, 2)},
       odb_flush_pass::first, {{0, 20, 0}, {30, 32, 20}}, {0, 0, 1}},
      {"the first pass leaves later pieces out", {piece(0, 4), piece(4, 4, true), piece(8, 4)},
       odb_flush_pass::first, {{0, 4, 0}, {8, 12, 4}}, {0, 99, 1}},
      {"the second pass takes only them", {piece(0, 4), piece(4, 4, true), piece(20, 4, true)},
       odb_flush_pass::second, {{4, 8, 0}, {20, 24, 4}}, {99, 0, 1}},
      {"both passes: the ranges that were pending", {piece(0, 4), piece(4, 4, true), piece(20, 4)},
       odb_flush_pass::both, {{0, 8, 0}, {20, 24, 8}}, {0, 0, 1}},
      {"no piece of the pass", {piece(0, 4, true)}, odb_flush_pass::first, {}, {99}},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<odb_stream_piece> pieces = c.pieces;
    // No run in these cases has the number 99, so a piece outside the pass must still hold it
    // afterwards.
    for (odb_stream_piece& p : pieces) p.run = 99;
    std::vector<uint64_t> order(pieces.size());
    std::vector<uint64_t> scratch(pieces.size());
    const uint32_t sorted = odb::odb_sort_pieces(pieces.data(), static_cast<uint32_t>(pieces.size()),
                                                 order.data(), scratch.data());
    std::vector<odb_stream_run> runs(pieces.size());
    const uint32_t count = odb::odb_gather_runs(pieces.data(), order.data(), sorted, c.pass, runs.data());
    ASSERT_EQ(count, c.runs.size());
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(runs[i].start, c.runs[i].start) << "run " << i;
      EXPECT_EQ(runs[i].end, c.runs[i].end) << "run " << i;
      EXPECT_EQ(runs[i].at, c.runs[i].at) << "run " << i;
    }
    for (uint32_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].run, c.run_of_piece[i]) << "piece " << i;
  }
}

TEST(FlushPlan, LinksEachFirstPassPieceToTheFirstSecondPassRunNotBeforeIt) {
  // Second-pass runs [10, 20) and [40, 50); first-pass pieces before, inside,
  // between, at an end and after them.
  std::vector<odb_stream_piece> pieces = {piece(10, 10, true), piece(40, 10, true), piece(0, 5),
                                          piece(12, 2),        piece(20, 3),        piece(45, 10),
                                          piece(60, 1)};
  std::vector<uint64_t> order(pieces.size());
  std::vector<uint64_t> scratch(pieces.size());
  const uint32_t sorted = odb::odb_sort_pieces(pieces.data(), static_cast<uint32_t>(pieces.size()),
                                               order.data(), scratch.data());
  std::vector<odb_stream_run> runs(pieces.size());
  const uint32_t count = odb::odb_gather_runs(pieces.data(), order.data(), sorted,
                                              odb_flush_pass::second, runs.data());
  ASSERT_EQ(count, 2u);
  // A first-pass piece gets the first run whose end lies beyond the piece's offset: offset 12 is
  // below 20 and gives run 0, offset 20 is not and gives run 1. Gathering must come first because
  // it fills the runs and their count.
  odb::odb_link_first_pass_to_runs(pieces.data(), order.data(), sorted, runs.data(), count);
  EXPECT_EQ(pieces[2].run, 0u);  // before the first run
  EXPECT_EQ(pieces[3].run, 0u);  // inside it
  EXPECT_EQ(pieces[4].run, 1u);  // at its end: the next one
  EXPECT_EQ(pieces[5].run, 1u);  // inside the second
  // The value 2 is the run count and not a valid index, so code that follows the link has to check
  // it before looking into runs.
  EXPECT_EQ(pieces[6].run, 2u);  // after every run
}

TEST(FlushPlan, JoinsCloseRunsIntoSpansWithinTheFileAndTheSpanSize) {
  const int64_t gap = odb::ODB_STREAM_GAP_FILL;
  const int64_t span = odb::ODB_STREAM_SPAN_SIZE;
  struct span_case {
    const char* name;
    std::vector<odb_stream_run> runs;
    int64_t disk_length;
    std::vector<uint32_t> span_ends;  // from run 0 on, span after span
  };
  // Runs join when the gap between them is at most the fill and the next run begins no later than
  // disk_length: a file of 20 bytes holds the whole gap [10, 20), one of 19 does not. In the size
  // case the first two runs reach exactly the span size, so the third starts a span of its own
  // although only 10 bytes lie between.
  const std::vector<span_case> cases = {
      {"one run", {{0, 10, 0}}, 100, {0}},
      {"a gap of exactly the fill joins", {{0, 10, 0}, {10 + gap, 20 + gap, 10}}, 1 << 20, {1}},
      {"one byte more does not", {{0, 10, 0}, {11 + gap, 20 + gap, 10}}, 1 << 20, {0, 1}},
      {"a run past the file's end does not join", {{0, 10, 0}, {20, 30, 10}}, 19, {0, 1}},
      {"a run that begins at the file's end joins", {{0, 10, 0}, {20, 30, 10}}, 20, {1}},
      {"the span ends at its size",
       {{0, 10, 0}, {20, span, 10}, {span + 10, span + 20, span - 10}}, span * 2, {1, 2}},
      {"runs in a row", {{0, 1, 0}, {2, 3, 1}, {4, 5, 2}, {20 + gap, 30 + gap, 3}}, 1 << 20, {2, 3}},
  };
  for (const span_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> ends;
    const uint32_t count = static_cast<uint32_t>(c.runs.size());
    for (uint32_t first = 0; first < count;) {
      const uint32_t last = odb::odb_span_end(c.runs.data(), count, first, c.disk_length);
      // The next span starts at last + 1, so a result below first could keep the loop from ending,
      // and one at or past count would lie outside the runs.
      ASSERT_GE(last, first);
      ASSERT_LT(last, count);
      ends.push_back(last);
      first = last + 1;
    }
    EXPECT_EQ(ends, c.span_ends);
  }
}

}  // namespace
