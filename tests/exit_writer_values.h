// SPDX-License-Identifier: MIT
// The attribute values that the exit writer stores, for the writer and the
// test that reads them back.
#ifndef XFERDB_TESTS_EXIT_WRITER_VALUES_H_
#define XFERDB_TESTS_EXIT_WRITER_VALUES_H_

#include <cstdint>
#include <vector>

namespace odb_test {

// The value of attribute `attribute` of object (type, id): size bytes that
// tell where they belong, so that a byte out of place is seen.
inline std::vector<uint8_t> value_of(uint32_t type, uint32_t id, uint32_t attribute,
                                     uint32_t size) {
  std::vector<uint8_t> v(size);
  uint32_t x = type * 0x9E3779B1u ^ id * 0x85EBCA77u ^ attribute * 0xC2B2AE3Du ^ size;
  x |= 1;  // never 0: the generator would stay at 0
  for (uint32_t k = 0; k < size; ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[k] = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace odb_test

#endif  // XFERDB_TESTS_EXIT_WRITER_VALUES_H_
