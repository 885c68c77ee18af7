// SPDX-License-Identifier: MIT
#include "xferdb/file/flush_plan.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace odb {
namespace {

// The flush's sort: a radix sort by digits of this many bits, from this many
// pieces on; fewer go through std::sort, which costs less there. Measured
// (GCC 12 -O2, x86-64, one pinned core, medians of 15; keys as
// odb_sort_pieces makes them, offsets at random in 64 MiB, or half of them
// appends), in ns a key, radix against std::sort: 256 keys 11 / 3.6, 1024
// keys 5.2 / 4.0, 2048 keys 6.4 / 7.9, 4096 keys 4.8 / 11.5, 16384 keys
// 3.5 / 46 (the 2^11 counters cleared for each digit dominate a small sort).
constexpr unsigned kRadixBits = 11;
constexpr uint64_t kRadixMask = (uint64_t{1} << kRadixBits) - 1;
constexpr uint32_t kRadixMinimum = 1536;

}  // namespace

uint32_t odb_sort_pieces(const odb_stream_piece* pieces, uint32_t count, uint64_t* order,
                         uint64_t* scratch) {
  // Keys in the order written: a sort by offset alone then leaves pieces at
  // the same offset in the order written.
  uint32_t n = 0;
  int64_t low = INT64_MAX;
  int64_t high = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].length == 0) continue;
    low = std::min(low, pieces[i].offset);
    high = std::max(high, pieces[i].offset);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].length == 0) continue;
    order[n++] = static_cast<uint64_t>(pieces[i].offset - low) << ODB_PIECE_BITS | i;
  }
  if (n < kRadixMinimum) {
    std::sort(order, order + n);
    return n;
  }
  // Least significant digit first, over the bits the offsets span.
  const unsigned width = static_cast<unsigned>(std::bit_width(static_cast<uint64_t>(high - low)));
  uint64_t* from = order;
  uint64_t* to = scratch;
  uint32_t counts[1u << kRadixBits];
  for (unsigned shift = ODB_PIECE_BITS; shift < ODB_PIECE_BITS + width; shift += kRadixBits) {
    std::memset(counts, 0, sizeof counts);
    for (uint32_t k = 0; k < n; ++k) ++counts[from[k] >> shift & kRadixMask];
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (uint32_t k = 0; k < n; ++k) to[counts[from[k] >> shift & kRadixMask]++] = from[k];
    std::swap(from, to);
  }
  if (from != order) std::memcpy(order, from, sizeof(uint64_t) * n);
  return n;
}

uint32_t odb_gather_runs(odb_stream_piece* pieces, const uint64_t* order, uint32_t sorted,
                         odb_flush_pass pass, odb_stream_run* runs) {
  uint32_t count = 0;
  uint32_t image = 0;
  for (uint32_t k = 0; k < sorted; ++k) {
    odb_stream_piece& p = pieces[order[k] & ODB_PIECE_MASK];
    if (pass != odb_flush_pass::both && (p.second_pass != 0) != (pass == odb_flush_pass::second)) {
      continue;
    }
    const int64_t end = p.offset + p.length;
    if (count > 0 && p.offset <= runs[count - 1].end) {
      odb_stream_run& r = runs[count - 1];
      if (end > r.end) {
        image += static_cast<uint32_t>(end - r.end);
        r.end = end;
      }
    } else {
      runs[count++] = odb_stream_run{p.offset, end, image};
      image += p.length;
    }
    p.run = count - 1;
  }
  return count;
}

void odb_link_first_pass_to_runs(odb_stream_piece* pieces, const uint64_t* order,
                                 uint32_t sorted, const odb_stream_run* runs, uint32_t count) {
  // One walk in file order: the pieces and the runs are both sorted.
  uint32_t r = 0;
  for (uint32_t k = 0; k < sorted; ++k) {
    odb_stream_piece& p = pieces[order[k] & ODB_PIECE_MASK];
    if (p.second_pass != 0) continue;
    while (r < count && runs[r].end <= p.offset) ++r;
    p.run = r;
  }
}

uint32_t odb_span_end(const odb_stream_run* runs, uint32_t count, uint32_t first,
                      int64_t disk_length) {
  uint32_t last = first;
  while (last + 1 < count && runs[last + 1].start - runs[last].end <= ODB_STREAM_GAP_FILL &&
         runs[last + 1].start <= disk_length &&
         runs[last + 1].end - runs[first].start <= ODB_STREAM_SPAN_SIZE) {
    ++last;
  }
  return last;
}

}  // namespace odb
