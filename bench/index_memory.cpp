// SPDX-License-Identifier: MIT
// Index memory per record, on whichever build this program is compiled for
// (the 64-bit Linux build, or the 32-bit Windows build run under Wine).
//
// For each N it writes a database of N objects with K attributes of S bytes
// through the public interface, then measures the heap in use before and after
// opening it read-only, and compares that with the plain list: one heap block
// per record holding the header copy, the two file offsets and the link to the
// next entry, measured the same way. The heap is counted by the C runtime's
// own bookkeeping (bench/heap_in_use.h, as xferdb_bench counts it): glibc's
// mallinfo2() on Linux, a walk of the CRT heap (_heapwalk) on Windows; both
// count every block in use with its overhead. On Linux the library maps its
// large index and table chunks apart from the heap, so the anonymous mappings
// that the heap does not count are added.
//
//   xferdb_index_memory [--sizes N,N,...] [--scratch DIR]
//
// The bytes of its file that a handle holds in memory (ODB_FILE_BYTES_HELD_MAX)
// lie outside the heap and are shown apart.
//
// Prints one Markdown table row per N. A handle also holds blocks that do not
// grow with the file (the stream's buffers, the first table slots); they are
// measured on an empty database and shown apart, and the last ratio leaves
// them out.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/heap_in_use.h"
#include "bench/plain_list.h"
#include "xferdb/xferdb.h"

namespace {

using xferdb_bench::heap_in_use;
using xferdb_bench::held_in_use;
using xferdb_bench::plain_entry;
using xferdb_bench::make_plain_list;
using xferdb_bench::free_plain_list;

constexpr uint32_t kAttributes = 4;
constexpr uint32_t kValueSize = 32;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "xferdb_index_memory: %s\n", what.c_str());
  std::exit(1);
}

void check(uint32_t code, const char* call) {
  if (code != ODB_OK) {
    char text[64];
    std::snprintf(text, sizeof text, "%s returned 0x%08X", call, static_cast<unsigned>(code));
    fail(text);
  }
}

// The bytes of the file that an open handle holds in memory: the open reads
// the whole file, so its length up to the budget that the public header
// states. They lie outside the heap, in blocks mapped on their own, and are
// shown apart.
std::size_t file_bytes_held(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot open " + path);
  std::fseek(f, 0, SEEK_END);
  const long length = std::ftell(f);
  std::fclose(f);
  if (length < 0) fail("cannot tell the length of " + path);
  return static_cast<std::size_t>(
      std::min<unsigned long long>(static_cast<unsigned long long>(length), ODB_FILE_BYTES_HELD_MAX));
}

void build(const std::string& path, uint32_t objects) {
  odb_database* db = nullptr;
  int32_t level = 0;
  check(ODB_init(ODB_INIT_CREATE, path.c_str(), &level, &db, 0), "ODB_init");
  uint8_t value[kValueSize] = {};
  for (uint32_t i = 0; i < objects; ++i) {
    uint32_t id = 0;
    odb_object_ctx* context = nullptr;
    check(ODB_obj_new(db, 1, &id, &context), "ODB_obj_new");
    for (uint32_t a = 1; a <= kAttributes; ++a) {
      std::memcpy(value, &id, sizeof id);
      check(ODB_obj_set_attribute(context, a, 0, value, kValueSize), "ODB_obj_set_attribute");
    }
    check(ODB_obj_close_ctx(context), "ODB_obj_close_ctx");
  }
  check(ODB_close(db), "ODB_close");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {1000, 10000, 100000, 1000000};
  std::string scratch = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = list.find(',', at);
        sizes.push_back(static_cast<uint32_t>(std::stoul(list.substr(at, comma - at))));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (arg == "--scratch" && i + 1 < argc) {
      scratch = argv[++i];
    } else {
      std::fprintf(stderr, "usage: xferdb_index_memory [--sizes N,N,...] [--scratch DIR]\n");
      return 2;
    }
  }

  // What a handle holds whatever the file's size.
  std::size_t fixed = 0;
  {
    const std::string path = scratch + "/index-memory.xdb";
    build(path, 0);
    const std::size_t held = held_in_use(file_bytes_held(path));
    heap_in_use();  // once before: what the count itself allocates is then in place
    const std::size_t before = heap_in_use();
    odb_database* db = nullptr;
    int32_t level = 0;
    check(ODB_init(ODB_INIT_READ_ONLY, path.c_str(), &level, &db, 0), "ODB_init");
    fixed = heap_in_use() - held - before;
    check(ODB_close(db), "ODB_close");
    std::remove(path.c_str());
  }
  std::printf("| build | N | records | file bytes held (MB) | xferdb heap bytes/record | plain list heap bytes/record "
              "(%u-byte entries) | xferdb/list | xferdb/list without the %.1f KiB every handle holds |\n"
              "|---|--:|--:|--:|--:|--:|--:|--:|\n",
              static_cast<unsigned>(sizeof(plain_entry)), static_cast<double>(fixed) / 1024.0);
  for (const uint32_t n : sizes) {
    const std::string path = scratch + "/index-memory.xdb";
    build(path, n);
    const uint64_t records = uint64_t{n} * (kAttributes + 1);

    const std::size_t before = heap_in_use();
    odb_database* db = nullptr;
    int32_t level = 0;
    check(ODB_init(ODB_INIT_READ_ONLY, path.c_str(), &level, &db, 0), "ODB_init");
    const std::size_t held = file_bytes_held(path);
    const std::size_t opened = heap_in_use() - held_in_use(held);
    check(ODB_close(db), "ODB_close");

    const std::size_t list_before = heap_in_use();
    plain_entry* head = make_plain_list(records);
    const std::size_t list_after = heap_in_use();
    free_plain_list(head);
    std::remove(path.c_str());

    const double xferdb = static_cast<double>(opened - before) / static_cast<double>(records);
    const double list = static_cast<double>(list_after - list_before) / static_cast<double>(records);
    const double growing =
        static_cast<double>(opened - before - fixed) / static_cast<double>(records);
    std::printf("| %u-bit | %u | %llu | %.2f | %.1f | %.1f | %.2f | %.2f |\n",
                static_cast<unsigned>(sizeof(void*) * 8), static_cast<unsigned>(n),
                static_cast<unsigned long long>(records), static_cast<double>(held) / 1e6, xferdb,
                list, xferdb / list,
                growing / list);
    std::fflush(stdout);
  }
  return 0;
}
