#include "xferdb/file/stream.h"

#include <algorithm>
#include <cstring>

#include "xferdb/core/fault_injection.h"
#include "xferdb/core/memory.h"

namespace odb {

bool odb_stream::open(const char16_t* path, odb_file_access access) {
  uint8_t* buffer = static_cast<uint8_t*>(
      odb_alloc_zeroed(ODB_STREAM_BUFFER_SIZE + ODB_STREAM_READ_BLOCK_SIZE));
  const odb_file file = odb_platform_open(path, access);
  int64_t length = 0;
  if (file != odb_no_file && !odb_platform_file_length(file, length)) {
    odb_platform_close(file);
    odb_release(buffer);
    return false;
  }
  if (file == odb_no_file) {
    odb_release(buffer);
    return false;
  }
  buffer_ = buffer;
  file_ = file;
  writable_ = access != odb_file_access::read_only;
  lost_ = false;
  position_ = 0;
  disk_length_ = length;
  pending_start_ = 0;
  pending_length_ = 0;
  flushes_ = 0;
  read_block_ = buffer + ODB_STREAM_BUFFER_SIZE;
  read_block_start_ = 0;
  read_block_length_ = 0;
  last_file_read_ = INT64_MIN / 2;
  return true;
}

bool odb_stream::seek_end(int64_t& length) {
  if (odb_fault_fires(odb_fault_kind::seek)) return false;
  position_ = std::max(disk_length_, pending_end());
  length = position_;
  return true;
}

bool odb_stream::read(void* buffer, uint32_t count) {
  if (odb_fault_fires(odb_fault_kind::read)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t at = position_;
  uint32_t left = count;
  while (left > 0) {
    uint32_t step;
    if (pending_length_ > 0 && at >= pending_start_ && at < pending_end()) {
      // Bytes not yet on disk come from the buffer.
      step = static_cast<uint32_t>(std::min<int64_t>(left, pending_end() - at));
      std::memcpy(out, buffer_ + (at - pending_start_), step);
    } else {
      // From the file, up to the pending run if it lies ahead.
      int64_t limit = left;
      if (pending_length_ > 0 && at < pending_start_) limit = std::min<int64_t>(limit, pending_start_ - at);
      const int64_t n = read_from_file(out, static_cast<uint32_t>(limit), at);
      if (n <= 0) return false;
      step = static_cast<uint32_t>(n);
    }
    out += step;
    at += step;
    left -= step;
  }
  position_ = at;
  return true;
}

int64_t odb_stream::read_from_file(uint8_t* out, uint32_t count, int64_t offset) {
  const int64_t distance = offset > last_file_read_ ? offset - last_file_read_ : last_file_read_ - offset;
  last_file_read_ = offset;
  if (const uint32_t cached = cache_.copy_out(out, count, offset); cached > 0) return cached;
  uint32_t held = 0;
  if (const uint8_t* bytes = cache_.hold(file_, disk_length_, offset, held)) {
    const uint32_t step = std::min(count, held);
    std::memcpy(out, bytes, step);
    return step;
  }
  const int64_t block_end = read_block_start_ + read_block_length_;
  if (read_block_length_ > 0 && offset >= read_block_start_ && offset < block_end) {
    const uint32_t step = static_cast<uint32_t>(std::min<int64_t>(count, block_end - offset));
    std::memcpy(out, read_block_ + (offset - read_block_start_), step);
    return step;
  }
  if (count >= ODB_STREAM_READ_BLOCK_SIZE || distance > ODB_STREAM_READ_BLOCK_SIZE ||
      offset >= disk_length_) {
    return odb_platform_read_at(file_, out, count, offset);
  }
  // A read next to the last one: bring in the aligned block around it.
  const int64_t start = offset - offset % ODB_STREAM_READ_BLOCK_SIZE;
  const uint32_t want =
      static_cast<uint32_t>(std::min<int64_t>(ODB_STREAM_READ_BLOCK_SIZE, disk_length_ - start));
  uint32_t got = 0;
  read_block_length_ = 0;
  while (got < want) {
    const int64_t n = odb_platform_read_at(file_, read_block_ + got, want - got, start + got);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (start + got <= offset) return odb_platform_read_at(file_, out, count, offset);
  read_block_start_ = start;
  read_block_length_ = got;
  const uint32_t step = static_cast<uint32_t>(std::min<int64_t>(count, start + got - offset));
  std::memcpy(out, read_block_ + (offset - start), step);
  return step;
}

int64_t odb_stream::view(int64_t offset, const uint8_t*& bytes) {
  if (odb_fault_fires(odb_fault_kind::read)) return -1;
  if (pending_length_ > 0 && offset >= pending_start_ && offset < pending_end()) return 0;
  uint32_t held = 0;
  bytes = cache_.hold(file_, disk_length_, offset, held);
  if (bytes == nullptr) return 0;
  if (pending_length_ > 0 && offset < pending_start_) {
    held = static_cast<uint32_t>(std::min<int64_t>(held, pending_start_ - offset));
  }
  position_ = offset + held;
  return held;
}

void odb_stream::forget_read_block(int64_t offset, int64_t count) {
  if (read_block_length_ == 0) return;
  if (offset < read_block_start_ + read_block_length_ && offset + count > read_block_start_) {
    read_block_length_ = 0;
  }
}

bool odb_stream::write_through(const uint8_t* data, uint32_t count, int64_t offset) {
  while (count > 0) {
    int64_t n;
    if (odb_fault_fires(odb_fault_kind::flush)) {
      // A failing platform write may still have put part of its bytes on disk.
      const uint32_t keep = std::min(odb_active_fault_plan->short_write_keep, count - 1);
      forget_read_block(offset, keep);
      n = keep > 0 ? odb_platform_write_at(file_, data, keep, offset) : 0;
      cache_.note_write(offset, data, count, n);
      if (n > 0) disk_length_ = std::max(disk_length_, offset + n);
      if (!odb_active_fault_plan->short_write_continues || n <= 0) return false;
    } else {
      // Even a failed write may have changed the bytes on disk.
      forget_read_block(offset, count);
      n = odb_platform_write_at(file_, data, count, offset);
      cache_.note_write(offset, data, count, n);
      if (n <= 0) return false;
    }
    data += n;
    offset += n;
    count -= static_cast<uint32_t>(n);
    disk_length_ = std::max(disk_length_, offset);
  }
  return true;
}

bool odb_stream::flush() {
  if (pending_length_ == 0) return !lost_;
  const bool written = write_through(buffer_, pending_length_, pending_start_);
  pending_length_ = 0;
  ++flushes_;
  if (!written) lost_ = true;
  return written;
}

bool odb_stream::make_room(uint32_t count) {
  if (lost_) return false;
  if (pending_length_ > 0 && count > ODB_STREAM_BUFFER_SIZE - pending_length_) return flush();
  return true;
}

bool odb_stream::write(const void* data, uint32_t count) {
  if (odb_fault_fires(odb_fault_kind::write)) return false;
  if (!writable_ || lost_) return false;
  if (count == 0) return true;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A write elsewhere, or one that does not fit, ends the pending run first.
  if (pending_length_ > 0 &&
      (position_ != pending_end() || count > ODB_STREAM_BUFFER_SIZE - pending_length_)) {
    if (!flush()) return false;
  }
  if (count >= ODB_STREAM_BUFFER_SIZE) {
    // Too large to gather: it goes to the file directly.
    ++flushes_;
    if (!write_through(bytes, count, position_)) {
      lost_ = true;
      return false;
    }
  } else {
    if (pending_length_ == 0) pending_start_ = position_;
    std::memcpy(buffer_ + pending_length_, bytes, count);
    pending_length_ += count;
  }
  position_ += count;
  return true;
}

void odb_stream::roll_back(const mark& since) {
  if (flushes_ == since.flushes) {
    pending_length_ = std::min(pending_length_, since.pending_length);
  } else {
    pending_length_ = 0;
  }
}

void odb_stream::discard_from(int64_t position) {
  if (pending_length_ == 0 || position >= pending_end()) return;
  pending_length_ = position <= pending_start_ ? 0 : static_cast<uint32_t>(position - pending_start_);
}

bool odb_stream::truncate(int64_t length) {
  discard_from(length);
  read_block_length_ = 0;
  cache_.note_cut(length);
  if (disk_length_ <= length) return true;
  if (odb_fault_fires(odb_fault_kind::truncate) || !odb_platform_truncate(file_, length)) {
    lost_ = true;  // the file keeps bytes that should not be there
    return false;
  }
  disk_length_ = length;
  return true;
}

bool odb_stream::relearn_disk_length() {
  read_block_length_ = 0;
  int64_t length = 0;
  if (!odb_platform_file_length(file_, length)) return false;
  cache_.note_cut(std::min(length, disk_length_));
  disk_length_ = length;
  return true;
}

bool odb_stream::close() {
  const bool flushed = !writable_ || flush();
  const bool injected = odb_fault_fires(odb_fault_kind::close);
  const bool closed = odb_platform_close(file_);
  cache_.release();
  odb_release(buffer_);
  *this = odb_stream{};
  return flushed && closed && !injected && !lost_;
}

}  // namespace odb
