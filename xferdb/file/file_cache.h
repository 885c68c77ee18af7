// SPDX-License-Identifier: MIT
// The bytes of a database file held in memory, so that a read needs no
// system call.
//
// The cache covers the first ODB_FILE_CACHE_BUDGET bytes of the file in
// chunks of ODB_FILE_CACHE_CHUNK_SIZE. A chunk holds a prefix of its part of
// the file: the bytes [start, start + held) are, byte for byte, what the file
// had there when this handle last read or wrote them. A chunk is filled from
// the file when a read first needs it (the open's scan fills every chunk it
// passes), and it is never larger than the part of the file it covers.
//
// The stream tells the cache of every platform write and every cut, also of
// those that failed or were torn: bytes that reached the file are copied in,
// and a chunk whose bytes are no longer known is cut back to before them. So
// a held byte never differs from what this handle put in the file. Another
// process that changes or shortens the file is not seen: reads then give the
// bytes this handle wrote or read last, never a crash.
//
// Memory comes from odb_alloc_spare, mapped apart from the C heap: running
// out of it only leaves a chunk unfilled, and reads then go to the file.
// The type is trivial: a zero-filled block holds an empty cache.
#ifndef XFERDB_FILE_FILE_CACHE_H_
#define XFERDB_FILE_FILE_CACHE_H_

#include <cstdint>

#include "xferdb/platform/platform.h"
#include "xferdb/xferdb.h"

namespace odb {

inline constexpr uint32_t ODB_FILE_CACHE_CHUNK_SHIFT = 22;
inline constexpr uint32_t ODB_FILE_CACHE_CHUNK_SIZE = 1u << ODB_FILE_CACHE_CHUNK_SHIFT;
inline constexpr int64_t ODB_FILE_CACHE_BUDGET = ODB_FILE_BYTES_HELD_MAX;
inline constexpr uint32_t ODB_FILE_CACHE_CHUNKS =
    static_cast<uint32_t>(ODB_FILE_CACHE_BUDGET >> ODB_FILE_CACHE_CHUNK_SHIFT);

class odb_file_cache {
 public:
  // Copies the held bytes from offset on, up to count and to the end of the
  // chunk, into out. Returns how many; 0 when the byte at offset is not held.
  uint32_t copy_out(uint8_t* out, uint32_t count, int64_t offset) const;
  // The count bytes at offset when one chunk holds them all, else null.
  // Inline: the read of a value tries it first.
  const uint8_t* held_at(int64_t offset, uint32_t count) const {
    if (offset < 0 || offset >= ODB_FILE_CACHE_BUDGET) return nullptr;
    const chunk& c = chunks_[offset >> ODB_FILE_CACHE_CHUNK_SHIFT];
    const uint32_t at = static_cast<uint32_t>(offset & (ODB_FILE_CACHE_CHUNK_SIZE - 1));
    if (at >= c.held || c.held - at < count) return nullptr;
    return c.bytes + at;
  }
  // The held bytes from offset on, up to the end of the chunk, filling the
  // chunk from file first when they are not held yet (file_length: how far
  // the file reaches). Returns a pointer to them and their count in `held`,
  // or null when the cache cannot hold offset.
  const uint8_t* hold(odb_file file, int64_t file_length, int64_t offset, uint32_t& held);

  // Room for count bytes at offset inside one chunk, for a write to be put
  // together in place and written from there: the chunk must hold every byte
  // before offset and every byte of the range that the file has (it reaches
  // file_length), and have room for the rest. Null otherwise. The caller
  // tells of the write with note_write() from these bytes; until then, what
  // it put there must not be taken for the file's.
  uint8_t* room_for(int64_t offset, uint32_t count, int64_t file_length);
  // A platform write of count bytes at offset, of which `written` reached
  // the file (0 or less: none is known to have). The written bytes are
  // copied in where they continue what is held; a chunk is cut back to
  // before the bytes of the rest, which the file may or may not have. Bytes
  // already in place (a write from room_for()) are not copied.
  void note_write(int64_t offset, const uint8_t* data, uint32_t count, int64_t written);
  // The file was cut to length, or a cut was tried: nothing from length on
  // is held any more.
  void note_cut(int64_t length);

  // Bytes held now, and bytes of memory the chunks take.
  int64_t bytes_held() const;
  int64_t bytes_allocated() const;
  // Releases every chunk; the cache is empty afterwards.
  void release();

 private:
  struct chunk {
    uint8_t* bytes;
    uint32_t capacity;  // bytes allocated, at most the chunk size
    uint32_t held;      // bytes [0, held) are the file's
  };
  chunk chunks_[ODB_FILE_CACHE_CHUNKS];
};

}  // namespace odb

#endif  // XFERDB_FILE_FILE_CACHE_H_
