// SPDX-License-Identifier: MIT
#include "xferdb/file/stream.h"

#include <algorithm>
#include <cstring>

#include "xferdb/core/fault_injection.h"
#include "xferdb/core/memory.h"

namespace odb {

namespace {

// Layout of a stream's one allocation: the read block, and for a writable
// stream the pieces' bytes, the piece table and the room a flush works in.
constexpr std::size_t kBufferAt = ODB_STREAM_READ_BLOCK_SIZE;
constexpr std::size_t kPiecesAt = kBufferAt + ODB_STREAM_BUFFER_SIZE;

}  // namespace

bool odb_stream::open(const char16_t* path, odb_file_access access) {
  const bool writable = access != odb_file_access::read_only;
  const std::size_t pieces_bytes = sizeof(piece) * std::size_t{ODB_STREAM_PIECES};
  const std::size_t order_at = kPiecesAt + pieces_bytes;
  const std::size_t scratch_at = order_at + sizeof(uint64_t) * std::size_t{ODB_STREAM_PIECES};
  const std::size_t runs_at = scratch_at + sizeof(uint64_t) * std::size_t{ODB_STREAM_PIECES};
  const std::size_t image_at = runs_at + sizeof(run) * std::size_t{ODB_STREAM_PIECES};
  const std::size_t span_at = image_at + ODB_STREAM_BUFFER_SIZE;
  const std::size_t pages_at = span_at + ODB_STREAM_SPAN_SIZE;
  const std::size_t size = writable ? pages_at + ODB_STREAM_PAGE_BITS / 8 : kBufferAt;
  // Every part is written before it is read, but for the pending-page
  // filter, which starts clear.
  uint8_t* buffer = static_cast<uint8_t*>(odb_alloc(size));
  const odb_file file = odb_platform_open(path, access);
  int64_t length = 0;
  if (file != odb_no_file && !odb_platform_file_length(file, length)) {
    if (writable) odb_platform_release_lock(file);
    odb_platform_close(file);
    odb_release(buffer);
    return false;
  }
  if (file == odb_no_file) {
    odb_release(buffer);
    return false;
  }
  *this = odb_stream{};
  block_ = buffer;
  file_ = file;
  writable_ = writable;
  lock_holder_ = writable ? odb_platform_process_id() : 0;
  position_ = 0;
  disk_length_ = length;
  if (writable) {
    buffer_ = buffer + kBufferAt;
    pieces_ = reinterpret_cast<piece*>(buffer + kPiecesAt);
    order_ = reinterpret_cast<uint64_t*>(buffer + order_at);
    order_scratch_ = reinterpret_cast<uint64_t*>(buffer + scratch_at);
    runs_ = reinterpret_cast<run*>(buffer + runs_at);
    image_ = buffer + image_at;
    span_ = buffer + span_at;
    pending_pages_ = reinterpret_cast<uint64_t*>(buffer + pages_at);
    std::memset(pending_pages_, 0, ODB_STREAM_PAGE_BITS / 8);
  }
  clear_pieces();
  read_block_ = buffer;
  last_file_read_ = INT64_MIN / 2;
  return true;
}

bool odb_stream::read(void* buffer, uint32_t count) {
  if (odb_fault_fires(odb_fault_kind::read)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t start = position_;
  const int64_t end = start + count;
  bool pending = false;
  if (piece_count_ > 0 && start < pending_end_ && end > pending_start_ &&
      meets_pending_pages(start, count)) {
    for (uint32_t i = 0; i < piece_count_ && !pending; ++i) {
      const piece& p = pieces_[i];
      pending = p.length > 0 && p.offset < end && p.offset + p.length > start;
    }
  }
  // The file's bytes first. Past the end on disk every byte must be pending.
  const int64_t from_file = pending ? std::min(end, disk_length_) : end;
  for (int64_t at = std::max(start, disk_length_); pending && at < end;) {
    const int64_t was = at;
    for (uint32_t i = 0; i < piece_count_; ++i) {
      const piece& p = pieces_[i];
      if (p.offset <= at && at < p.offset + p.length) at = p.offset + p.length;
    }
    if (at == was) return false;
  }
  for (int64_t at = start; at < from_file;) {
    const int64_t n = read_from_file(out + (at - start), static_cast<uint32_t>(from_file - at), at);
    if (n <= 0) return false;
    at += n;
  }
  if (pending) {
    // Then every piece over them, in the order written.
    for (uint32_t i = 0; i < piece_count_; ++i) {
      const piece& p = pieces_[i];
      const int64_t a = std::max(start, p.offset);
      const int64_t b = std::min(end, p.offset + p.length);
      if (a < b) std::memcpy(out + (a - start), buffer_ + p.at + (a - p.offset), static_cast<std::size_t>(b - a));
    }
  }
  position_ = end;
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

int64_t odb_stream::peek_held(int64_t offset, const uint8_t*& bytes) {
  if (odb_fault_fires(odb_fault_kind::read)) return -1;
  uint32_t held = 0;
  bytes = cache_.hold(file_, disk_length_, offset, held);
  if (bytes == nullptr) return 0;
  if (piece_count_ > 0 && offset < pending_end_ && offset + held > pending_start_ &&
      meets_pending_pages(offset, held)) {
    // Up to the first pending piece; none when one holds offset itself.
    int64_t limit = offset + held;
    for (uint32_t i = 0; i < piece_count_; ++i) {
      const piece& p = pieces_[i];
      if (p.length == 0 || p.offset + p.length <= offset || p.offset >= limit) continue;
      if (p.offset <= offset) return 0;
      limit = p.offset;
    }
    held = static_cast<uint32_t>(limit - offset);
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
  changed_ = changed_ || count > 0;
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

bool odb_stream::meets_pending_pages(int64_t offset, int64_t count) const {
  if (count <= 0) return false;
  const uint64_t first = static_cast<uint64_t>(offset) >> kPageShift;
  const uint64_t last = static_cast<uint64_t>(offset + count - 1) >> kPageShift;
  if (last - first >= ODB_STREAM_PAGE_BITS) return true;
  for (uint64_t page = first; page <= last; ++page) {
    const uint64_t bit = page % ODB_STREAM_PAGE_BITS;
    if ((pending_pages_[bit / 64] >> (bit % 64) & 1) != 0) return true;
  }
  return false;
}

void odb_stream::clear_pieces() {
  if (pending_pages_ != nullptr && piece_count_ > 0) {
    std::memset(pending_pages_, 0, ODB_STREAM_PAGE_BITS / 8);
  }
  piece_count_ = 0;
  second_pass_pieces_ = 0;
  used_ = 0;
  pending_start_ = INT64_MAX;
  pending_end_ = 0;
}

void odb_stream::recount_pieces() {
  second_pass_pieces_ = 0;
  pending_start_ = INT64_MAX;
  pending_end_ = 0;
  std::memset(pending_pages_, 0, ODB_STREAM_PAGE_BITS / 8);
  for (uint32_t i = 0; i < piece_count_; ++i) {
    const piece& p = pieces_[i];
    if (p.length == 0) continue;
    mark_pending_pages(p.offset, p.length);
    if (p.second_pass != 0) ++second_pass_pieces_;
    pending_start_ = std::min(pending_start_, p.offset);
    pending_end_ = std::max(pending_end_, p.offset + p.length);
  }
}

bool odb_stream::write_pass(odb_flush_pass pass) {
  const bool later = pass == odb_flush_pass::second;
  const uint32_t count = odb_gather_runs(pieces_, order_, sorted_count_, pass, runs_);
  if (count == 0) return true;
  // The image of each run. The first pass holds the bytes of its own pieces,
  // the last written of them where they overlap; the second the bytes a
  // reader sees, so that anything written over a later piece after it was
  // handed over still wins.
  const run* const first = runs_;
  const run* const last = runs_ + count;
  if (later) odb_link_first_pass_to_runs(pieces_, order_, sorted_count_, runs_, count);
  for (uint32_t i = 0; i < piece_count_; ++i) {
    const piece& p = pieces_[i];
    if (p.length == 0) continue;
    if ((p.second_pass != 0) == later) {
      // A piece of the pass lies inside the run odb_gather_runs() gave it.
      const run& r = runs_[p.run];
      std::memcpy(image_ + r.at + (p.offset - r.start), buffer_ + p.at, p.length);
      continue;
    }
    // In the second pass, bytes of the first written over it afterwards.
    const int64_t end = p.offset + p.length;
    if (!later || end <= first->start || p.offset >= last[-1].end) continue;
    for (const run* r = first + p.run; r != last && r->start < end; ++r) {
      const int64_t a = std::max(p.offset, r->start);
      const int64_t b = std::min(end, r->end);
      if (a < b) {
        std::memcpy(image_ + r->at + (a - r->start), buffer_ + p.at + (a - p.offset),
                    static_cast<std::size_t>(b - a));
      }
    }
  }
  // Runs close together go out as one write.
  for (uint32_t a = 0; a < count;) {
    const uint32_t b = odb_span_end(runs_, count, a, disk_length_);
    if (!write_span(a, b)) return false;
    a = b + 1;
  }
  return true;
}

bool odb_stream::write_span(uint32_t first, uint32_t last) {
  const int64_t start = runs_[first].start;
  const int64_t end = runs_[last].end;
  // When the file cache holds the span's bytes, the runs are put in place
  // among them and the write goes out from there: the bytes between need no
  // copy, and the cache is up to date once the write went through.
  if (uint8_t* room = cache_.room_for(start, static_cast<uint32_t>(end - start), disk_length_)) {
    placing_start_ = start;
    placing_end_ = end;
    for (uint32_t i = first; i <= last; ++i) {
      std::memcpy(room + (runs_[i].start - start), image_ + runs_[i].at,
                  static_cast<std::size_t>(runs_[i].end - runs_[i].start));
    }
    const bool written = write_through(room, static_cast<uint32_t>(end - start), start);
    placing_end_ = 0;
    return written;
  }
  if (first != last) {
    // The bytes between the runs come from the file, so the write changes
    // only what the runs change. If they cannot be read, the runs go one by
    // one.
    // The file cache has them, as a rule; else one platform read.
    const int64_t on_disk = std::min(end, disk_length_);
    int64_t got = 0;
    while (start + got < on_disk) {
      const uint32_t want = static_cast<uint32_t>(on_disk - start - got);
      int64_t n = cache_.copy_out(span_ + got, want, start + got);
      if (n <= 0) n = odb_platform_read_at(file_, span_ + got, want, start + got);
      if (n <= 0) break;
      got += n;
    }
    if (start + got >= on_disk) {
      for (uint32_t i = first; i <= last; ++i) {
        std::memcpy(span_ + (runs_[i].start - start), image_ + runs_[i].at,
                    static_cast<std::size_t>(runs_[i].end - runs_[i].start));
      }
      return write_through(span_, static_cast<uint32_t>(end - start), start);
    }
  }
  for (uint32_t i = first; i <= last; ++i) {
    if (!write_through(image_ + runs_[i].at, static_cast<uint32_t>(runs_[i].end - runs_[i].start),
                       runs_[i].start)) {
      return false;
    }
  }
  return true;
}

void odb_stream::drop_unfinished_placing() {
  if (placing_end_ <= placing_start_) return;
  // A write put together in the cache that was never told of, because the
  // thread was ended in between: the bytes from its start are not known.
  cache_.note_write(placing_start_, nullptr, static_cast<uint32_t>(placing_end_ - placing_start_), 0);
  placing_end_ = 0;
}

bool odb_stream::flush() {
  drop_unfinished_placing();
  if (piece_count_ == 0) return !lost_;
  sorted_count_ = odb_sort_pieces(pieces_, piece_count_, order_, order_scratch_);
  const bool written = write_pass(odb_flush_pass::first) && write_pass(odb_flush_pass::second);
  ++flushes_;
  if (!written) {
    // Remember what was pending, for the caller to read back.
    lost_ranges_ = odb_gather_runs(pieces_, order_, sorted_count_, odb_flush_pass::both, runs_);
    lost_ = true;
  }
  clear_pieces();
  return written;
}

bool odb_stream::fits(uint32_t count, uint32_t pieces) const {
  return count <= ODB_STREAM_BUFFER_SIZE - used_ && pieces <= ODB_STREAM_PIECES - piece_count_;
}

bool odb_stream::make_room(uint32_t count) {
  if (lost_) return false;
  if (piece_count_ > 0 && !fits(count, ODB_STREAM_OPERATION_PIECES)) return flush();
  return true;
}

bool odb_stream::gather(const void* data, uint32_t count, bool later) {
  if (odb_fault_fires(odb_fault_kind::write)) return false;
  if (!writable_ || lost_) return false;
  if (count == 0) return true;
  // Far beyond any database file; it keeps offsets within the sort keys.
  if (position_ > kLastOffset - count) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (count >= ODB_STREAM_DIRECT_WRITE) {
    // Too large to be worth gathering: it goes to the file directly, after
    // everything written before it.
    if (!flush()) return false;
    ++flushes_;
    if (!write_through(bytes, count, position_)) {
      runs_[0] = run{position_, position_ + count, 0};
      lost_ranges_ = 1;
      lost_ = true;
      return false;
    }
    position_ += count;
    return true;
  }
  piece* last = piece_count_ > 0 ? &pieces_[piece_count_ - 1] : nullptr;
  if (!extends_last_piece(count, later)) {
    if (!fits(count, 1) && !flush()) return false;
    last = &pieces_[piece_count_++];
    *last = piece{position_, 0, used_, later ? 1u : 0u, 0};
    if (later) ++second_pass_pieces_;
  }
  std::memcpy(buffer_ + used_, bytes, count);
  used_ += count;
  last->length += count;
  pending_start_ = std::min(pending_start_, position_);
  mark_pending_pages(position_, count);
  position_ += count;
  pending_end_ = std::max(pending_end_, position_);
  return true;
}

void odb_stream::roll_back(const mark& since) {
  if (flushes_ != since.flushes) {
    clear_pieces();
    return;
  }
  if (piece_count_ == 0) return;
  piece_count_ = std::min(piece_count_, since.pieces);
  if (piece_count_ > 0) {
    piece& p = pieces_[piece_count_ - 1];
    p.length = std::min(p.length, since.last_length);
  }
  used_ = std::min(used_, since.used);
  recount_pieces();
}

void odb_stream::discard_from(int64_t position) {
  if (piece_count_ == 0 || position >= pending_end_) return;
  for (uint32_t i = 0; i < piece_count_; ++i) {
    piece& p = pieces_[i];
    if (p.offset >= position) {
      p.length = 0;
    } else if (p.offset + p.length > position) {
      p.length = static_cast<uint32_t>(position - p.offset);
    }
  }
  recount_pieces();
}

bool odb_stream::truncate(int64_t length) {
  discard_from(length);
  read_block_length_ = 0;
  cache_.note_cut(length);
  if (disk_length_ <= length) return true;
  changed_ = true;
  if (odb_fault_fires(odb_fault_kind::truncate) || !odb_platform_truncate(file_, length)) {
    lost_ = true;  // the file keeps bytes that should not be there
    return false;
  }
  disk_length_ = length;
  return true;
}

bool odb_stream::relearn_disk_length() {
  drop_unfinished_placing();
  read_block_length_ = 0;
  int64_t length = 0;
  if (!odb_platform_file_length(file_, length)) return false;
  cache_.note_cut(std::min(length, disk_length_));
  disk_length_ = length;
  return true;
}

bool odb_stream::sync() {
  if (odb_fault_fires(odb_fault_kind::sync)) return false;
  return odb_platform_sync(file_);
}

bool odb_stream::close() {
  const bool flushed = !writable_ || flush();
  const bool injected = odb_fault_fires(odb_fault_kind::close);
  // The writer's lock goes back before the file is released: a fork child
  // that still has the file open would otherwise keep it. Only the process
  // that took it gives it back.
  if (lock_holder_ != 0 && lock_holder_ == odb_platform_process_id()) {
    odb_platform_release_lock(file_);
  }
  const bool closed = odb_platform_close(file_);
  cache_.release();
  odb_release(block_);
  *this = odb_stream{};
  return flushed && closed && !injected && !lost_;
}

}  // namespace odb
