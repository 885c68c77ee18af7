#include "test_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace odb_test {

scratch_dir::scratch_dir() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("xferdb-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder");
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string scratch_dir::file(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

int64_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

void put_u16(bytes& b, std::size_t offset, uint16_t v) {
  b.at(offset) = static_cast<uint8_t>(v);
  b.at(offset + 1) = static_cast<uint8_t>(v >> 8);
}

void put_u32(bytes& b, std::size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_u16(const bytes& b, std::size_t offset) {
  return static_cast<uint16_t>(b.at(offset) | (b.at(offset + 1) << 8));
}

uint32_t get_u32(const bytes& b, std::size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(offset + i);
  return v;
}

bytes new_file_header() {
  bytes b(148, 0);
  const char* signature = "Morvanel Xfer DB";
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(signature[i]);
  put_u16(b, 16, 148);
  put_u16(b, 18, 0x0100);
  return b;
}

bytes record_header(uint32_t object_type, uint32_t object_id, uint32_t attribute_id,
                    uint32_t data_size, uint16_t flags, uint16_t header_size, uint16_t tag) {
  bytes b(22, 0);
  put_u16(b, 0, tag);
  put_u16(b, 2, header_size);
  put_u16(b, 4, flags);
  put_u32(b, 6, object_type);
  put_u32(b, 10, object_id);
  put_u32(b, 14, attribute_id);
  put_u32(b, 18, data_size);
  return b;
}

bytes record(uint32_t object_type, uint32_t object_id, uint32_t attribute_id, const bytes& data,
             uint16_t flags) {
  bytes b = record_header(object_type, object_id, attribute_id,
                          static_cast<uint32_t>(data.size()), flags);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint32_t open_db(const std::string& path, uint32_t flags, odb_database** db) {
  int32_t level = 0;
  return ODB_init(flags, path.c_str(), &level, db, 0);
}

std::basic_string<odb_wchar> widen(const std::string& utf8) {
  std::basic_string<odb_wchar> out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else {
      cp = c & 0x07;
      extra = 3;
    }
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<odb_wchar>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<odb_wchar>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<odb_wchar>(cp));
    }
  }
  return out;
}

std::string executable_path() {
#ifdef _WIN32
  char buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, n);
#else
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
#endif
}

}  // namespace odb_test
