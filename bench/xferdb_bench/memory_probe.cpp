// SPDX-License-Identifier: MIT
#include "bench/xferdb_bench/memory_probe.h"

#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench/heap_in_use.h"
#include "bench/xferdb_bench/engine.h"
#include "xferdb/xferdb.h"

namespace xferdb_bench {

// The heap that an open xferdb handle holds for a file of the plan's records,
// and what a plain list of one 40-byte heap block per record holds. The bytes
// of the file that the handle keeps in memory lie outside the heap, in blocks
// mapped on their own; the open reads the whole file, so they are the file's
// length up to the budget that the public header states
// (ODB_FILE_BYTES_HELD_MAX). They are reported apart, and taken out of the
// RSS figure.
void run_memory_probe(const data_plan& plan, const std::string& path, int fd) {
  const uint64_t held =
      std::min<uint64_t>(std::filesystem::file_size(path), ODB_FILE_BYTES_HELD_MAX);
  heap_in_use();  // once before: what the count itself allocates is then in place
  size_t heap0 = heap_in_use();
  long rss0 = vm_rss_kib();
  odb_database* db = nullptr;
  int32_t level = 0;
  check_xferdb(ODB_init(ODB_INIT_READ_ONLY, path.c_str(), &level, &db, 0), "ODB_init");
  // The held file bytes are reported apart: out of the handle's figure.
  size_t heap1 = heap_in_use() - held_in_use(held);
  long rss1 = vm_rss_kib();
  check_xferdb(ODB_close(db), "ODB_close");
  malloc_trim(0);

  // The plain list: one 40-byte block per record (the header copy, the two
  // file offsets and the link), each linked to the one before.
  size_t heap2 = heap_in_use();
  long rss2 = vm_rss_kib();
  void* head = nullptr;
  for (uint64_t r = 0; r < plan.records(); ++r) {
    void* block = std::malloc(40);
    if (!block) fail("out of memory");
    std::memset(block, 0, 40);
    std::memcpy(static_cast<char*>(block) + 32, &head, sizeof head);
    head = block;
  }
  size_t heap3 = heap_in_use();
  long rss3 = vm_rss_kib();
  while (head) {
    void* next;
    std::memcpy(&next, static_cast<char*>(head) + 32, sizeof next);
    std::free(head);
    head = next;
  }
  char line[200];
  std::snprintf(line, sizeof line, "M %zu %ld %zu %ld %" PRIu64, heap1 - heap0,
                (rss1 - rss0) * 1024, heap3 - heap2, (rss3 - rss2) * 1024, held);
  send_line(fd, line);
}

memory_figures read_memory_figures(const data_plan& plan, const child_outcome& outcome) {
  memory_figures figures;
  for (const std::string& line : outcome.lines) {
    if (line.rfind("M ", 0) != 0) continue;
    unsigned long long heap, list_heap, held;
    long long rss, list_rss;
    if (std::sscanf(line.c_str(), "M %llu %lld %llu %lld %llu", &heap, &rss, &list_heap,
                    &list_rss, &held) == 5) {
      double records = double(plan.records());
      figures.ok = true;
      figures.held = double(held);
      figures.file = double(plan.file_bytes());
      figures.heap = double(heap) / records;
      figures.rss = (double(rss) - double(held)) / records;
      figures.list_heap = list_heap / records;
      figures.list_rss = list_rss / records;
    }
  }
  if (!figures.ok)
    figures.message =
        outcome.status == run_status::timeout ? "timeout" : "failed: " + outcome.message;
  return figures;
}

}  // namespace xferdb_bench
