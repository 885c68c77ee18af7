#include "xferdb/store/stream.h"

#include "xferdb/store/fault_injection.h"
#include "xferdb/store/platform.h"

namespace odb {

bool odb_stream::open(const char16_t* path, odb_open_mode mode) {
  const char* text = mode == odb_open_mode::create   ? "w+b"
                     : mode == odb_open_mode::update ? "r+b"
                                                     : "rb";
  file_ = odb_platform_open(path, text);
  return file_ != nullptr;
}

bool odb_stream::seek(int64_t position) {
  if (odb_fault_fires(odb_fault_kind::seek)) return false;
  return odb_platform_seek(file_, position, SEEK_SET);
}

bool odb_stream::seek_end(int64_t& length) {
  if (odb_fault_fires(odb_fault_kind::seek)) return false;
  if (!odb_platform_seek(file_, 0, SEEK_END)) return false;
  length = odb_platform_tell(file_);
  return length >= 0;
}

bool odb_stream::read(void* buffer, uint32_t count) {
  if (odb_fault_fires(odb_fault_kind::read)) return false;
  return std::fread(buffer, count, 1, file_) == 1;
}

bool odb_stream::write(const void* data, uint32_t count) {
  if (odb_fault_fires(odb_fault_kind::write)) {
    // A short write: part of the bytes may still have been accepted.
    const uint32_t keep = odb_active_fault_plan->short_write_keep;
    if (keep > 0 && keep < count) std::fwrite(data, keep, 1, file_);
    return false;
  }
  return std::fwrite(data, count, 1, file_) == 1;
}

bool odb_stream::close() {
  std::FILE* file = file_;
  file_ = nullptr;
  const bool injected = odb_fault_fires(odb_fault_kind::close);
  const bool closed = std::fclose(file) == 0;
  return closed && !injected;
}

}  // namespace odb
