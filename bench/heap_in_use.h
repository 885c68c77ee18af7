// SPDX-License-Identifier: MIT
// The heap in use as the C runtime counts it, for the index memory figures of
// both benchmark programs (xferdb_bench, and xferdb_index_memory, which also
// builds for Windows). Every block in use counts with its overhead: glibc's
// mallinfo2() on Linux, with the anonymous mappings beside the heap that it
// does not count (the library maps its large index and table chunks, and the
// file bytes it holds, on their own); a walk of the CRT heap (_heapwalk) on
// Windows.
#ifndef XFERDB_BENCH_HEAP_IN_USE_H_
#define XFERDB_BENCH_HEAP_IN_USE_H_

#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace xferdb_bench {

// Bytes of every heap block in use, overhead included (on Linux, with the
// blocks mapped beside the heap). Reading /proc/self/maps allocates: a caller
// calls it once before the figure it keeps, so that this is in place.
inline std::size_t heap_in_use() {
#ifdef _WIN32
  std::size_t total = 0;
  _HEAPINFO info{};
  info._pentry = nullptr;
  int status;
  while ((status = _heapwalk(&info)) == _HEAPOK) {
    if (info._useflag == _USEDENTRY) total += info._size;
  }
  if (status != _HEAPEND && status != _HEAPEMPTY) {
    std::fprintf(stderr, "xferdb_index_memory: the heap walk failed\n");
    std::exit(1);
  }
  return total;
#else
  // glibc's own mapped chunks are anonymous mappings too, and counted in hblkhd.
  const struct mallinfo2 info = mallinfo2();
  std::size_t anonymous = 0;
  if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
      // start-end perms offset dev inode [path]: anonymous when there is no path.
      unsigned long long start = 0, end = 0, offset = 0, inode = 0;
      char perms[8] = {};
      char dev[16] = {};
      int used = 0;
      if (std::sscanf(line, "%llx-%llx %7s %llx %15s %llu %n", &start, &end, perms, &offset, dev,
                      &inode, &used) < 6)
        continue;
      const char* rest = line + used;
      if (inode == 0 && perms[1] == 'w' && *rest != '/' && *rest != '[') anonymous += end - start;
    }
    std::fclose(maps);
  }
  return info.uordblks + info.hblkhd + (anonymous > info.hblkhd ? anonymous - info.hblkhd : 0);
#endif
}

// The part of heap_in_use() that `held` bytes of the file held take: on Linux
// the whole pages that hold them; none on Windows, where the heap walk does
// not see them.
inline std::size_t held_in_use(std::size_t held) {
#ifdef _WIN32
  (void)held;
  return 0;
#else
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (held + page - 1) / page * page;
#endif
}

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_HEAP_IN_USE_H_
