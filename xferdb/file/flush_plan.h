// SPDX-License-Identifier: MIT
// The plan of a stream's flush: in which order, and in which platform
// writes, the pending pieces go to the file. It works on the piece table
// alone and touches no file, so it can be run on pieces made by hand.
//
// A piece is the bytes of one write call (or of several that continue one
// another) at one offset of the file, of the first pass (write) or of the
// second (write_after). A flush
//  1. sorts the pieces by offset, pieces at one offset in the order written
//     (odb_sort_pieces): one sort that both passes use;
//  2. for each pass, joins the pieces that overlap or touch into runs, each
//     with the place of its bytes in the flush's image (odb_gather_runs);
//  3. joins runs close together into one platform write, a span, with the
//     bytes between them read back from the file (odb_span_end).
// The stream (file/stream.cpp) fills the images and writes the spans.
#ifndef XFERDB_FILE_FLUSH_PLAN_H_
#define XFERDB_FILE_FLUSH_PLAN_H_

#include <cstdint>

namespace odb {

// Bytes handed to the stream at one place, in its buffer at `at`.
struct odb_stream_piece {
  int64_t offset;
  uint32_t length;  // 0: taken back, no longer pending
  uint32_t at;
  uint32_t second_pass;  // 1: written with write_after(), for the second pass
  uint32_t run;    // at a flush: the run of its pass that holds it
};

// A stretch of the file that pieces cover, gathered at a flush, with its
// bytes in the image at `at`.
struct odb_stream_run {
  int64_t start;
  int64_t end;
  uint32_t at;
};

// A sort key holds a piece's offset above ODB_PIECE_BITS bits of its number;
// offsets stay below ODB_PIECE_LAST_OFFSET.
inline constexpr unsigned ODB_PIECE_BITS = 16;
inline constexpr uint64_t ODB_PIECE_MASK = (uint64_t{1} << ODB_PIECE_BITS) - 1;
inline constexpr int64_t ODB_PIECE_LAST_OFFSET = int64_t{1} << (63 - ODB_PIECE_BITS);

// Which pieces a gathering takes.
enum class odb_flush_pass { first, second, both };

// Puts the sort keys of the non-empty pieces among the first `count` (at most
// 2^ODB_PIECE_BITS) into `order`, in file order, pieces at one offset in the
// order written; `scratch` has room for as many keys. Returns how many.
uint32_t odb_sort_pieces(const odb_stream_piece* pieces, uint32_t count, uint64_t* order,
                         uint64_t* scratch);

// Joins the pieces of the pass, in the order of `order` (`sorted` keys from
// odb_sort_pieces), into runs: a piece that begins at or before the end of
// the run before joins it. Sets each such piece's `run`. Returns the count
// of runs, in file order, without overlaps; their images lie back to back
// from 0.
uint32_t odb_gather_runs(odb_stream_piece* pieces, const uint64_t* order, uint32_t sorted,
                         odb_flush_pass pass, odb_stream_run* runs);

// For the second pass: sets the `run` of each first-pass piece to the first
// of the `count` runs that does not end at or before it, so that the bytes of
// the first pass written over the second can be found from there.
void odb_link_first_pass_to_runs(odb_stream_piece* pieces, const uint64_t* order,
                                 uint32_t sorted, const odb_stream_run* runs, uint32_t count);

// Runs closer together than this go out as one platform write, the bytes
// between them read back from the file; and how long such a write may be.
inline constexpr uint32_t ODB_STREAM_GAP_FILL = 8192;
inline constexpr uint32_t ODB_STREAM_SPAN_SIZE = 256 * 1024;

// The last run of the span that begins with run `first`: the runs after it
// join while each is at most ODB_STREAM_GAP_FILL bytes after the one before,
// begins within the file's `disk_length` (the bytes between must be there to
// read), and the span stays within ODB_STREAM_SPAN_SIZE bytes.
uint32_t odb_span_end(const odb_stream_run* runs, uint32_t count, uint32_t first,
                      int64_t disk_length);

}  // namespace odb

#endif  // XFERDB_FILE_FLUSH_PLAN_H_
