// SPDX-License-Identifier: MIT
// A program for the tests of the writer's lock: another process that opens a
// database file through the public interface.
//
//   lock_holder try-open PATH     ODB_init for writing, then ODB_close
//   lock_holder try-create PATH   ODB_init with ODB_INIT_CREATE, then ODB_close
//   lock_holder try-read PATH     ODB_init with ODB_INIT_READ_ONLY, then ODB_close
//   lock_holder hold PATH READY   ODB_init for writing; once open, writes the
//                                 file READY and waits (at most a minute) to
//                                 be killed
//
// The try modes print the result code of ODB_init as 8 hexadecimal digits
// and exit with 0 whatever the code; hold exits with 1 when the open fails.
// 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "xferdb/xferdb.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* mode = argv[1];
  const char* path = argv[2];
  uint32_t flags = 0;
  if (std::strcmp(mode, "try-create") == 0) {
    flags = ODB_INIT_CREATE;
  } else if (std::strcmp(mode, "try-read") == 0) {
    flags = ODB_INIT_READ_ONLY;
  } else if (std::strcmp(mode, "hold") == 0) {
    if (argc < 4) return 2;
  } else if (std::strcmp(mode, "try-open") != 0) {
    return 2;
  }
  int32_t level = 0;
  odb_database* db = nullptr;
  const uint32_t code = ODB_init(flags, path, &level, &db, 0);
  const bool hold = std::strcmp(mode, "hold") == 0;
  if (!hold) {
    std::printf("%08X\n", static_cast<unsigned>(code));
    std::fflush(stdout);
  }
  if (code != ODB_OK) return hold ? 1 : 0;
  if (hold) {
    std::FILE* ready = std::fopen(argv[3], "wb");
    if (ready == nullptr) return 1;
    std::fclose(ready);
    std::this_thread::sleep_for(std::chrono::minutes(1));
  }
  return ODB_close(db) == ODB_OK ? 0 : 1;
}
