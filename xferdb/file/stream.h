// The buffered file stream through which every byte of a database file goes.
//
// A write-back buffer over the platform's file: writes that follow one
// another in the file gather in one pending run and reach the file in one
// platform write when the run is interrupted (a write elsewhere), when the
// buffer is full, or at close. Reads see the pending bytes. Seeking only moves
// the position; it never touches the file.
//
// The stream keeps these promises, on which the record store builds:
//  - A write call either accepts all its bytes or reports failure. Bytes
//    still pending can be taken back: roll_back() drops those written since a
//    mark, discard_from() those at and after a position.
//  - A small write is never split between two flushes: when it does not fit
//    in the rest of the buffer, the buffer is flushed first.
//  - A failed flush may have written a prefix of the pending bytes. The
//    stream then drops the rest, remembers the loss (lost_writes()), refuses
//    every later write, and reports it again at close. disk_length() tells how
//    far the file reaches on disk, so the caller can cut a torn tail.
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

#include "xferdb/core/fault_injection.h"
#include "xferdb/file/file_cache.h"
#include "xferdb/platform/platform.h"

namespace odb {

class odb_stream {
 public:
  // Opens path. Returns false when the file cannot be opened, the stream
  // then stays closed. Raises ODB_E_NO_MEMORY when no buffer can be had.
  bool open(const char16_t* path, odb_file_access access);
  bool is_open() const { return buffer_ != nullptr; }

  // Moves to a position counted from the start of the file.
  bool seek(int64_t position) {
    if (odb_fault_fires(odb_fault_kind::seek)) return false;
    if (position < 0) return false;
    position_ = position;
    return true;
  }
  // Moves to the end of the file and tells its length, every byte written
  // through this stream included.
  bool seek_end(int64_t& length);
  // Reads exactly count bytes at the position.
  bool read(void* buffer, uint32_t count);
  // Hands exactly count bytes to the stream at the position.
  bool write(const void* data, uint32_t count);
  // Writes the pending bytes to the file.
  bool flush();
  // Makes sure that count more bytes can be gathered without a flush, flushing
  // first if needed, so that a small operation is all pending or all failed.
  bool make_room(uint32_t count);
  // Flushes and releases the file. The stream is closed afterwards whatever
  // the result; false means some written bytes may not have reached the file.
  bool close();

  // True once a flush has failed: written bytes may be lost.
  bool lost_writes() const { return lost_; }
  // What is pending now, so that a failed operation can take back exactly
  // the bytes it wrote since (roll_back) and nothing written before it.
  struct mark {
    uint64_t flushes;
    uint32_t pending_length;
  };
  mark pending_mark() const { return mark{flushes_, pending_length_}; }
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
  int64_t view(int64_t offset, const uint8_t*& bytes);
  // Bytes of the file the stream holds in memory now.
  int64_t bytes_held() const { return cache_.bytes_held(); }

 private:
  int64_t pending_end() const { return pending_start_ + pending_length_; }
  // Writes count bytes at offset through the platform, call by call.
  bool write_through(const uint8_t* data, uint32_t count, int64_t offset);
  // Reads up to count bytes at offset from the file, through the read block
  // when the read is small and close to the one before. Returns the count
  // read, 0 or less when nothing could be read.
  int64_t read_from_file(uint8_t* out, uint32_t count, int64_t offset);
  // Drops the read block when [offset, offset + count) overlaps it.
  void forget_read_block(int64_t offset, int64_t count);

  uint8_t* buffer_;  // null while closed
  odb_file file_;
  bool writable_;
  bool lost_;
  int64_t position_;
  int64_t disk_length_;
  int64_t pending_start_;
  uint32_t pending_length_;
  uint64_t flushes_;  // runs handed to the file so far
  uint8_t* read_block_;  // inside the same allocation as buffer_
  int64_t read_block_start_;
  uint32_t read_block_length_;  // 0: nothing cached
  int64_t last_file_read_;      // offset of the last read that went to the file
  odb_file_cache cache_;
};

// Size of a stream's write-back buffer.
inline constexpr uint32_t ODB_STREAM_BUFFER_SIZE = 64 * 1024;
// Size (and alignment) of the read block, and how close to the previous file
// read a read must lie to be served through it.
inline constexpr uint32_t ODB_STREAM_READ_BLOCK_SIZE = 16 * 1024;

}  // namespace odb

#endif  // XFERDB_FILE_STREAM_H_
