// SPDX-License-Identifier: MIT
// A writer for the crash test of the xferdb tool: it creates the database
// given, makes the file READY_PATH once the database exists, and then keeps
// creating objects and attributes, overwriting some values in place and
// deleting others, until it is killed. It never closes the database, so what
// the file holds when the process dies is what the library had handed to the
// system by then: whole records followed by at most one record cut short.
//
//   crash_writer DB_PATH READY_PATH SEED
//
// Values never hold the byte 0xFB, so no record header can be found inside
// one by a search for the tag.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "xferdb/xferdb.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash_writer DB_PATH READY_PATH SEED\n");
    return 64;
  }
  int32_t level = 0;
  odb_database* db = nullptr;
  if (ODB_init(ODB_INIT_CREATE, argv[1], &level, &db, 0) != ODB_OK) return 2;
  if (std::FILE* ready = std::fopen(argv[2], "wb")) std::fclose(ready);

  uint32_t state = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) | 1u;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::vector<uint8_t> value;
  uint64_t written = 0;
  // Enough to cross many buffer flushes; then wait to be killed.
  const uint64_t limit = 256ull << 20;
  for (uint32_t i = 0; written < limit; ++i) {
    uint32_t id = 0;
    odb_object_ctx* ctx = nullptr;
    if (ODB_obj_new(db, 1 + i % 3, &id, &ctx) != ODB_OK) return 3;
    written += 22;
    const uint32_t attributes = next() % 5;
    for (uint32_t a = 0; a < attributes; ++a) {
      // Mostly small values, some larger than the library's write buffer, so
      // that a record can be cut short between two writes of its bytes.
      const uint32_t pick = next() % 16;
      const uint32_t size = pick == 0   ? 65536 + next() % 262144
                            : pick < 5 ? next() % 6000
                                       : next() % 200;
      value.resize(size);
      for (uint32_t k = 0; k < size; ++k) value[k] = static_cast<uint8_t>((i * 7 + a * 13 + k) % 0xFB);
      if (ODB_obj_set_attribute(ctx, 10 + a, 0, value.data(), size) != ODB_OK) return 4;
      written += 22 + size;
    }
    if (attributes > 1 && next() % 3 == 0) {
      // Same size: overwritten in place.
      uint32_t size = 0;
      if (ODB_obj_get_attribute(ctx, 10, 0, nullptr, &size) != ODB_OK) return 5;
      for (uint32_t k = 0; k < size; ++k) value[k] = static_cast<uint8_t>((k * 3 + 1) % 0xFB);
      if (size > 0 && ODB_obj_set_attribute(ctx, 10, 0, value.data(), size) != ODB_OK) return 6;
    }
    if (attributes > 2 && next() % 4 == 0) {
      if (ODB_obj_set_attribute(ctx, 11, 0, nullptr, 0) != ODB_OK) return 7;
    }
    ODB_obj_close_ctx(ctx);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
