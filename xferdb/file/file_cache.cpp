// SPDX-License-Identifier: MIT
#include "xferdb/file/file_cache.h"

#include <algorithm>
#include <cstring>

#include "xferdb/core/memory.h"

namespace odb {
namespace {

constexpr int64_t kChunkSize = ODB_FILE_CACHE_CHUNK_SIZE;

int64_t chunk_start(uint32_t index) { return int64_t{index} << ODB_FILE_CACHE_CHUNK_SHIFT; }

}  // namespace

uint32_t odb_file_cache::copy_out(uint8_t* out, uint32_t count, int64_t offset) const {
  if (offset < 0 || offset >= ODB_FILE_CACHE_BUDGET) return 0;
  const chunk& c = chunks_[offset >> ODB_FILE_CACHE_CHUNK_SHIFT];
  const uint32_t at = static_cast<uint32_t>(offset & (kChunkSize - 1));
  if (at >= c.held) return 0;
  const uint32_t step = std::min(count, c.held - at);
  std::memcpy(out, c.bytes + at, step);
  return step;
}

const uint8_t* odb_file_cache::hold(odb_file file, int64_t file_length, int64_t offset,
                                    uint32_t& held) {
  held = 0;
  if (offset < 0 || offset >= ODB_FILE_CACHE_BUDGET || offset >= file_length) return nullptr;
  const uint32_t index = static_cast<uint32_t>(offset >> ODB_FILE_CACHE_CHUNK_SHIFT);
  chunk& c = chunks_[index];
  const uint32_t at = static_cast<uint32_t>(offset & (kChunkSize - 1));
  if (at >= c.held) {
    // Fill the chunk from what it holds up to the end of the file or of the
    // chunk, so that it never holds more than the file has.
    const uint32_t want =
        static_cast<uint32_t>(std::min<int64_t>(kChunkSize, file_length - chunk_start(index)));
    if (want > c.capacity) {
      auto* bytes = static_cast<uint8_t*>(odb_alloc_spare(want));
      if (bytes == nullptr) return nullptr;  // no memory: the read goes to the file
      // The whole chunk is filled next: its pages are backed in one go.
      odb_platform_prefault(bytes, want);
      if (c.held > 0) std::memcpy(bytes, c.bytes, c.held);
      odb_release_spare(c.bytes, c.capacity);
      c.bytes = bytes;
      c.capacity = want;
    }
    while (c.held < want) {
      const int64_t n =
          odb_platform_read_at(file, c.bytes + c.held, want - c.held, chunk_start(index) + c.held);
      if (n <= 0) break;  // a failed or short read: hold what came
      c.held += static_cast<uint32_t>(n);
    }
    if (at >= c.held) return nullptr;
  }
  held = c.held - at;
  return c.bytes + at;
}

uint8_t* odb_file_cache::room_for(int64_t offset, uint32_t count, int64_t file_length) {
  if (count == 0 || offset < 0 || offset + count > ODB_FILE_CACHE_BUDGET) return nullptr;
  const uint32_t index = static_cast<uint32_t>(offset >> ODB_FILE_CACHE_CHUNK_SHIFT);
  if (((offset + count - 1) >> ODB_FILE_CACHE_CHUNK_SHIFT) != index) return nullptr;
  chunk& c = chunks_[index];
  const int64_t start = chunk_start(index);
  const int64_t at = offset - start;
  const int64_t on_disk = std::min<int64_t>(offset + count, file_length) - start;
  if (at > c.held || on_disk > c.held || at + count > c.capacity) return nullptr;
  return c.bytes + at;
}

void odb_file_cache::note_write(int64_t offset, const uint8_t* data, uint32_t count,
                                int64_t written) {
  const int64_t known = std::max<int64_t>(written, 0);
  const int64_t end = offset + count;
  for (int64_t at = std::max<int64_t>(offset, 0); at < end && at < ODB_FILE_CACHE_BUDGET;) {
    const uint32_t index = static_cast<uint32_t>(at >> ODB_FILE_CACHE_CHUNK_SHIFT);
    chunk& c = chunks_[index];
    const int64_t start = chunk_start(index);
    const int64_t stop = std::min(end, start + kChunkSize);
    const uint32_t from = static_cast<uint32_t>(at - start);
    const uint32_t to = static_cast<uint32_t>(stop - start);
    // Bytes after a gap in what is held stay unknown; the held ones before
    // the write are not touched.
    if (from <= c.held) {
      // The bytes of the write that reached the file and fit in the chunk.
      const int64_t known_to = std::clamp<int64_t>(offset + known - start, from, to);
      const uint32_t copied =
          static_cast<uint32_t>(std::min<int64_t>(known_to, c.capacity)) - from;
      if (copied > 0 && c.bytes + from != data + (at - offset)) {
        std::memcpy(c.bytes + from, data + (at - offset), copied);
      }
      // Past them the chunk holds on only when the write ends there.
      c.held = from + copied < to ? from + copied : std::max(c.held, to);
    }
    at = stop;
  }
}

void odb_file_cache::note_cut(int64_t length) {
  for (uint32_t index = 0; index < ODB_FILE_CACHE_CHUNKS; ++index) {
    chunk& c = chunks_[index];
    const int64_t start = chunk_start(index);
    if (start + c.held <= length) continue;
    if (start >= length) {
      odb_release_spare(c.bytes, c.capacity);
      c = chunk{};
    } else {
      c.held = static_cast<uint32_t>(length - start);
    }
  }
}

int64_t odb_file_cache::bytes_held() const {
  int64_t total = 0;
  for (const chunk& c : chunks_) total += c.held;
  return total;
}

int64_t odb_file_cache::bytes_allocated() const {
  int64_t total = 0;
  for (const chunk& c : chunks_) total += c.capacity;
  return total;
}

void odb_file_cache::release() {
  for (chunk& c : chunks_) {
    odb_release_spare(c.bytes, c.capacity);
    c = chunk{};
  }
}

}  // namespace odb
