// SPDX-License-Identifier: MIT
// The buffered file stream through which every byte of a database file goes.
//
// A write-back buffer over the platform's file. Written bytes gather as
// pieces, wherever in the file they go (rewrites in place as well as appends),
// up to ODB_STREAM_BUFFER_SIZE bytes. They reach the file when the buffer is
// full, at an explicit flush (close, a cut, a large write, a caller's order),
// never at a seek. A write of 64 KiB or more goes to the file directly, after
// the pending bytes. Reads see the pending bytes.
//
// A flush writes in two passes, each in file order: first the bytes written
// with write(), then those written with write_after() (a write that must not
// reach the file before the others, such as the flags that make a reused slot
// live). Pieces that touch or overlap join one run; runs that lie close
// together in the file go out as one platform write, with the bytes between
// them read back from the file first, so that a scattered batch costs a few
// system calls instead of one per piece. The bytes between are the file's
// own, so such a write, whole or torn, changes only what the runs change.
//
// The stream keeps these promises, on which the record store builds:
//  - A write call either accepts all its bytes or reports failure. Bytes
//    still pending can be taken back: roll_back() drops those written since a
//    mark, discard_from() those at and after a position.
//  - make_room() lets a small operation gather all its pieces without a flush
//    in between, so that it is all pending or all refused.
//  - On disk, every byte written with write() before a flush precedes every
//    byte written with write_after() before it; within each pass, a torn
//    platform write leaves a prefix of the pass in file order.
//  - A failed flush may have written part of the pending bytes. The stream
//    then drops them all, remembers the loss (lost_writes()) and the ranges
//    that were pending (lost_ranges()), refuses every later write, and reports
//    the loss again at close. disk_length() tells how far the file reaches on
//    disk, so the caller can cut a torn tail and read back what the file holds.
//
// Reads that follow one another closely (a scan of neighbouring records, in
// either direction) are served from a read block: one platform read brings in
// the aligned block around them. A read far from the one before goes to the
// file for exactly its bytes, so random reads cost no more than before. The
// block holds bytes as they are on disk; every write that reaches the file
// over it, and every cut, drops it.
//
// Before either, reads are served from the file cache (file_cache.h), which
// holds the file's bytes up to its budget. The stream tells it of every
// platform write, failed or torn ones included, and of every cut, at the
// same points where it drops the read block.
//
// Every operation passes the fault-injection seam. The type is trivial: a
// zero-filled block holds a closed stream.
#ifndef XFERDB_FILE_STREAM_H_
#define XFERDB_FILE_STREAM_H_

#include <cstdint>
#include <cstring>

#include "xferdb/core/fault_injection.h"
#include "xferdb/core/small_copy.h"
#include "xferdb/file/file_cache.h"
#include "xferdb/file/flush_plan.h"
#include "xferdb/platform/platform.h"

namespace odb {

// Bytes of pending writes a stream holds at most: also what a process that
// ends without closing its database can lose.
inline constexpr uint32_t ODB_STREAM_BUFFER_SIZE = 1024 * 1024;
// A write of this many bytes or more goes to the file directly, after the
// pending bytes.
inline constexpr uint32_t ODB_STREAM_DIRECT_WRITE = 64 * 1024;
// Pieces a stream holds at most (a piece: the bytes of one write call, or of
// several that follow one another in the file).
inline constexpr uint32_t ODB_STREAM_PIECES = 32 * 1024;
// Pieces make_room() keeps free for one operation.
inline constexpr uint32_t ODB_STREAM_OPERATION_PIECES = 4;
// Bits of the pending-page filter: one per 4 KiB page of the file, taken
// modulo this count. A read that meets no marked page meets no pending piece,
// and needs no look at the pieces.
inline constexpr uint32_t ODB_STREAM_PAGE_BITS = 64 * 1024;
// Size (and alignment) of the read block, and how close to the previous file
// read a read must lie to be served through it.
inline constexpr uint32_t ODB_STREAM_READ_BLOCK_SIZE = 16 * 1024;

class odb_stream {
 public:
  // Opens path. Returns false when the file cannot be opened (also when it is
  // no regular file, or another writer holds it), the stream then stays
  // closed. Raises ODB_E_NO_MEMORY when no buffer can be had. A writable
  // stream holds the file's writer lock (platform.h) until close().
  bool open(const char16_t* path, odb_file_access access);
  bool is_open() const { return block_ != nullptr; }

  // Moves to a position counted from the start of the file.
  bool seek(int64_t position) {
    if (odb_fault_fires(odb_fault_kind::seek)) return false;
    if (position < 0) return false;
    position_ = position;
    return true;
  }
  // Moves to the end of the file and tells its length, every byte written
  // through this stream included.
  bool seek_end(int64_t& length) {
    if (odb_fault_fires(odb_fault_kind::seek)) return false;
    position_ = disk_length_ > pending_end_ ? disk_length_ : pending_end_;
    length = position_;
    return true;
  }
  // Reads exactly count bytes at the position.
  bool read(void* buffer, uint32_t count);
  // The file's bytes it holds, for a caller that fetches them ahead.
  const odb_file_cache& cache() const { return cache_; }
  // A seek to position and a read of count bytes there, done only when the
  // file cache holds them all and no pending byte lies among them, with no
  // fault planned: the common read of a value, inline. False when it was not
  // done (nothing changed then); the caller seeks and reads. Under a fault
  // plan it is never done, so that every read passes the fault seam in read().
  bool read_held(int64_t position, void* buffer, uint32_t count) {
    if (odb_active_fault_plan != nullptr) return false;
    if (piece_count_ > 0 && position < pending_end_ && position + count > pending_start_) {
      return false;
    }
    const uint8_t* bytes = cache_.held_at(position, count);
    if (bytes == nullptr) return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (count >= 16 && count <= 32) {
      // Most values are small: two overlapping copies of 16 bytes.
      odb_copy_ends<16>(out, bytes, count);
    } else {
      std::memcpy(out, bytes, count);
    }
    last_file_read_ = position;
    position_ = position + count;
    return true;
  }
  // Hands exactly count bytes to the stream at the position.
  // Inline when the bytes continue the last piece, as an append does.
  bool write(const void* data, uint32_t count) {
    if (uint8_t* place = append_place(count)) {
      odb_copy_small(place, static_cast<const uint8_t*>(data), count);
      return true;
    }
    return gather(data, count, false);
  }
  // The place in the buffer for count bytes at the position, taken as
  // write() takes bytes that continue the last piece, for a caller that puts
  // them together there instead of in a buffer of its own: it fills the
  // count bytes before it next calls the stream. Null when write() would not
  // take them inline (nothing changed then); the caller then writes. Under
  // a fault plan it is never done, so that every write passes the fault seam
  // in gather().
  uint8_t* append_place(uint32_t count) {
    if (odb_active_fault_plan == nullptr && count > 0 && count <= kSmallWrite && !lost_ &&
        position_ <= kLastOffset - count && extends_last_piece(count, false)) {
      piece& last = pieces_[piece_count_ - 1];
      uint8_t* place = buffer_ + used_;
      used_ += count;
      last.length += count;
      mark_pending_pages(position_, count);
      position_ += count;
      pending_end_ = position_ > pending_end_ ? position_ : pending_end_;
      return place;
    }
    return nullptr;
  }
  // The same, for bytes that must reach the file only after every byte
  // handed over with write() before the next flush: they go out in the
  // flush's second pass.
  bool write_after(const void* data, uint32_t count) { return gather(data, count, true); }
  // Whether bytes written with write_after() are pending.
  bool has_later_writes() const { return second_pass_pieces_ != 0; }
  // Writes the pending bytes to the file.
  bool flush();
  // Makes sure that count more bytes, in up to ODB_STREAM_OPERATION_PIECES
  // write calls, can be gathered without a flush, flushing first if needed,
  // so that a small operation is all pending or all failed.
  bool make_room(uint32_t count);
  // Flushes and releases the file. The stream is closed afterwards whatever
  // the result; false means some written bytes may not have reached the file.
  bool close();
  // Makes what reached the file durable (odb_platform_sync); it does not
  // flush first. False when the platform reports a failure.
  bool sync();
  // Whether this stream has written to the file or cut it since it opened
  // it, failed attempts included: a file opened for reading, or opened for
  // writing and never changed, needs no sync.
  bool changed_file() const { return changed_; }

  // True once a flush has failed: written bytes may be lost.
  bool lost_writes() const { return lost_; }
  // After a failed flush: the ranges [start, end) that were pending then, in
  // file order, without overlaps. The file may hold the old bytes there, the
  // new ones, or a prefix of the new ones.
  struct range {
    int64_t start;
    int64_t end;
  };
  uint32_t lost_range_count() const { return lost_ ? lost_ranges_ : 0; }
  range lost_range(uint32_t i) const { return range{runs_[i].start, runs_[i].end}; }
  // What is pending now, so that a failed operation can take back exactly
  // the bytes it wrote since (roll_back) and nothing written before it.
  struct mark {
    uint64_t flushes;
    uint32_t pieces;
    uint32_t last_length;
    uint32_t used;
  };
  mark pending_mark() const {
    return mark{flushes_, piece_count_, piece_count_ > 0 ? pieces_[piece_count_ - 1].length : 0,
                used_};
  }
  // Drops the bytes written since the mark that are still pending. When a
  // flush came in between, it carried the bytes pending at the mark to the
  // file, and everything pending now was written since.
  void roll_back(const mark& since);
  // Drops pending bytes at and after position; the file keeps what it had
  // there.
  void discard_from(int64_t position);
  // How far the file reaches on disk, as far as this stream knows.
  int64_t disk_length() const { return disk_length_; }
  // Cuts the file, and the pending bytes, back to length.
  bool truncate(int64_t length);
  // Asks the file how far it reaches, for when a platform write may have
  // been cut off before this stream learnt its count (a thread ended in the
  // middle of it). The file cache and the read block are dropped.
  bool relearn_disk_length();

  // For a sequential pass over the file (the open's scan): the bytes from
  // offset on as they are in the file, held by the file cache, up to the end
  // of a cache chunk and never into pending bytes. Returns their count and
  // points `bytes` at them; 0 when they cannot be had this way (the caller
  // then reads), -1 when the read fails. Counts as a read.
  int64_t peek_held(int64_t offset, const uint8_t*& bytes);
  // Bytes of the file the stream holds in memory now.
  int64_t bytes_held() const { return cache_.bytes_held(); }

 private:
  // The pending pieces, and the runs a flush gathers (file/flush_plan.h).
  using piece = odb_stream_piece;
  using run = odb_stream_run;

  // What the inline write() takes: far below a direct write.
  static constexpr uint32_t kSmallWrite = 4096;
  static_assert(kSmallWrite < ODB_STREAM_DIRECT_WRITE);
  // The end of the offsets that a flush's sort keys can hold.
  static_assert(ODB_STREAM_PIECES <= (1u << ODB_PIECE_BITS));
  static constexpr int64_t kLastOffset = ODB_PIECE_LAST_OFFSET;

  // Whether count bytes at the position, of the pass `later` names, continue
  // the last piece, in the file and in the buffer, and fit in the buffer: the
  // bytes then join that piece.
  bool extends_last_piece(uint32_t count, bool later) const {
    if (piece_count_ == 0) return false;
    const piece& last = pieces_[piece_count_ - 1];
    return (last.second_pass != 0) == later && last.offset + last.length == position_ &&
           last.at + last.length == used_ && count <= ODB_STREAM_BUFFER_SIZE - used_;
  }
  bool gather(const void* data, uint32_t count, bool later);
  // Marks the 4 KiB pages of [offset, offset + count) in pending_pages_ (see
  // ODB_STREAM_PAGE_BITS), which meets_pending_pages() reads.
  void mark_pending_pages(int64_t offset, int64_t count) {
    const uint64_t first = static_cast<uint64_t>(offset) >> kPageShift;
    const uint64_t last = static_cast<uint64_t>(offset + count - 1) >> kPageShift;
    for (uint64_t page = first; page <= last && page - first < ODB_STREAM_PAGE_BITS; ++page) {
      const uint64_t bit = page % ODB_STREAM_PAGE_BITS;
      pending_pages_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  static constexpr unsigned kPageShift = 12;
  bool meets_pending_pages(int64_t offset, int64_t count) const;
  bool fits(uint32_t count, uint32_t pieces) const;
  // Drops every pending piece.
  void clear_pieces();
  // Sets the bounds of the pending bytes after pieces were taken back.
  void recount_pieces();
  // Writes the pieces of one pass (not both), from the order that
  // odb_sort_pieces left in order_; false when a platform write failed.
  bool write_pass(odb_flush_pass pass);
  // Writes runs_[first, last] as one platform write, the bytes between them
  // read from the file.
  bool write_span(uint32_t first, uint32_t last);
  // After a thread was ended while a write was put together in the file
  // cache: tells the cache that those bytes are not known.
  void drop_unfinished_placing();
  // Writes count bytes at offset through the platform, call by call.
  bool write_through(const uint8_t* data, uint32_t count, int64_t offset);
  // Reads up to count bytes at offset from the file, through the read block
  // when the read is small and close to the one before. Returns the count
  // read, 0 or less when nothing could be read.
  int64_t read_from_file(uint8_t* out, uint32_t count, int64_t offset);
  // Drops the read block when [offset, offset + count) overlaps it.
  void forget_read_block(int64_t offset, int64_t count);

  uint8_t* block_;   // the stream's one allocation; null while closed
  uint8_t* buffer_;  // the pieces' bytes (writable streams)
  odb_file file_;
  bool writable_;
  bool lost_;
  bool changed_;
  uint64_t lock_holder_;  // the process that holds the file's writer lock; 0: none
  int64_t position_;
  int64_t disk_length_;
  piece* pieces_;       // in the order written
  uint32_t piece_count_;
  uint32_t second_pass_pieces_;
  uint32_t used_;       // bytes of buffer_ in use
  int64_t pending_start_;  // lowest offset and end of the pending pieces
  int64_t pending_end_;
  uint64_t flushes_;  // flushes that carried pieces to the file so far
  // Room for a flush, in the same allocation as buffer_ (writable streams).
  uint64_t* order_;  // sort keys of the pending pieces: offset, then number
  uint64_t* order_scratch_;  // the radix sort's second array
  uint32_t sorted_count_;    // keys in order_
  run* runs_;
  uint8_t* image_;
  uint8_t* span_;
  uint32_t lost_ranges_;
  // The span being put together in the file cache, while it is.
  int64_t placing_start_;
  int64_t placing_end_;
  uint64_t* pending_pages_;  // a bit per page number modulo the bits it has
  uint8_t* read_block_;  // at the start of block_
  int64_t read_block_start_;
  uint32_t read_block_length_;  // 0: nothing cached
  int64_t last_file_read_;      // offset of the last read that went to the file
  odb_file_cache cache_;
};


}  // namespace odb

#endif  // XFERDB_FILE_STREAM_H_
