/*
 * Keeps at most one contiguous run of unwritten bytes in a fixed buffer, in front of a file that
 * is read and written at explicit offsets. Writes extend that run or flush it and start another,
 * while reads splice it over what the disk holds, so callers see their own writes before a flush.
 * A failed flush or truncation sets a sticky lost state that refuses later writes but leaves reads
 * working. Callers can take back recent bytes through a mark or cut the file to a length.
 */
#include "xferdb/store/stream.h"

#include <algorithm>
#include <cstring>

#include "xferdb/store/fault_injection.h"
#include "xferdb/store/memory.h"

namespace odb {

bool odb_stream::open(const char16_t* path, odb_file_access access) {
  uint8_t* buffer = static_cast<uint8_t*>(odb_alloc_zeroed(ODB_STREAM_BUFFER_SIZE));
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
  // Members are set only once the file is open and its length known, so a failed open leaves the
  // stream as it was.
  buffer_ = buffer;
  file_ = file;
  writable_ = access != odb_file_access::read_only;
  lost_ = false;
  position_ = 0;
  disk_length_ = length;
  pending_start_ = 0;
  pending_length_ = 0;
  flushes_ = 0;
  return true;
}

// Only the position moves; pending bytes stay buffered until a write lands elsewhere.
bool odb_stream::seek(int64_t position) {
  if (odb_fault_fires(odb_fault_kind::seek)) return false;
  if (position < 0) return false;
  position_ = position;
  return true;
}

bool odb_stream::seek_end(int64_t& length) {
  if (odb_fault_fires(odb_fault_kind::seek)) return false;
  // The pending run may reach past the disk: with 100 bytes on disk and a run covering 90 to 120,
  // the length is 120.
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
      // With a run covering 100 to 120, a read of 30 bytes at 90 takes 10 from the file, then 20
      // from the buffer.
      if (pending_length_ > 0 && at < pending_start_) limit = std::min<int64_t>(limit, pending_start_ - at);
      const int64_t n = odb_platform_read_at(file_, out, static_cast<uint32_t>(limit), at);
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

bool odb_stream::write_through(const uint8_t* data, uint32_t count, int64_t offset) {
  while (count > 0) {
    int64_t n;
    if (odb_fault_fires(odb_fault_kind::flush)) {
      // A failing platform write may still have put part of its bytes on disk.
      const uint32_t keep = std::min(odb_active_fault_plan->short_write_keep, count - 1);
      n = keep > 0 ? odb_platform_write_at(file_, data, keep, offset) : 0;
      if (n > 0) disk_length_ = std::max(disk_length_, offset + n);
      if (!odb_active_fault_plan->short_write_continues || n <= 0) return false;
    } else {
      n = odb_platform_write_at(file_, data, count, offset);
      if (n <= 0) return false;
    }
    data += n;
    offset += n;
    count -= static_cast<uint32_t>(n);
    // Updated after every partial write, so the length stays right if a later step fails.
    disk_length_ = std::max(disk_length_, offset);
  }
  return true;
}

bool odb_stream::flush() {
  if (pending_length_ == 0) return !lost_;
  const bool written = write_through(buffer_, pending_length_, pending_start_);
  // The run is dropped even when writing failed; it is not retried, and lost_ records that.
  pending_length_ = 0;
  ++flushes_;
  if (!written) lost_ = true;
  return written;
}

bool odb_stream::make_room(uint32_t count) {
  if (lost_) return false;
  // Flushing ahead keeps the next count bytes in one run, where roll_back can still remove them.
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
  // The run is already empty here, since a count this large never fits beside pending bytes.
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
  // An unchanged flush count means the bytes since the mark are the buffer's tail; otherwise
  // everything pending is newer than the mark.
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
  // Pending bytes go first, or a later flush would lengthen the file again.
  discard_from(length);
  if (disk_length_ <= length) return true;
  if (odb_fault_fires(odb_fault_kind::truncate) || !odb_platform_truncate(file_, length)) {
    lost_ = true;  // the file keeps bytes that should not be there
    return false;
  }
  disk_length_ = length;
  return true;
}

bool odb_stream::close() {
  // A failed flush does not stop the file and buffer from being released.
  const bool flushed = !writable_ || flush();
  const bool injected = odb_fault_fires(odb_fault_kind::close);
  const bool closed = odb_platform_close(file_);
  odb_release(buffer_);
  *this = odb_stream{};
  return flushed && closed && !injected && !lost_;
}

}  // namespace odb
