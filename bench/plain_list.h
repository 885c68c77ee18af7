// SPDX-License-Identifier: MIT
// The plain list that the index's memory is measured against: one heap block
// per record holding the 22-byte header copy (padded to 24), the record's two
// 32-bit file offsets and the link to the next entry; 40 bytes on 64-bit
// builds, 36 on 32-bit ones, each a block of its own as the C heap gives it.
#ifndef XFERDB_BENCH_PLAIN_LIST_H_
#define XFERDB_BENCH_PLAIN_LIST_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace xferdb_bench {

struct plain_entry {
  uint8_t header[24];
  int32_t record_offset;
  int32_t data_offset;
  plain_entry* next;
};

// A list of `records` zero-filled entries, newest first; ends the program
// when the heap runs out.
inline plain_entry* make_plain_list(uint64_t records) {
  plain_entry* head = nullptr;
  for (uint64_t r = 0; r < records; ++r) {
    auto* entry = static_cast<plain_entry*>(std::calloc(1, sizeof(plain_entry)));
    if (entry == nullptr) {
      std::fprintf(stderr, "the plain list ran out of memory\n");
      std::exit(1);
    }
    entry->next = head;
    head = entry;
  }
  return head;
}

inline void free_plain_list(plain_entry* head) {
  while (head != nullptr) {
    plain_entry* next = head->next;
    std::free(head);
    head = next;
  }
}

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_PLAIN_LIST_H_
