// SPDX-License-Identifier: MIT
// The data set, the same for every engine: N objects of one type, object i
// (0-based) with the id i + 1 and the attributes 1..K of S bytes each. Every
// value carries its own code and size in its first eight bytes, so that every
// read can be checked; the model is what the database holds as the harness
// expects it.
#ifndef XFERDB_BENCH_DATA_SET_H_
#define XFERDB_BENCH_DATA_SET_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace xferdb_bench {

inline constexpr uint32_t kType = 7;
// The attribute id of an object's own record.
inline constexpr uint32_t kObjectRecord = 0xFFFFFFFFu;
// A random workload makes this many operations, or N×K if fewer.
inline constexpr uint32_t kMaxRandomOps = 100000;
// Up to this many values the check after a workload reads every value.
inline constexpr uint64_t kFullCheckValues = 40000;
// The sizes of the file format's two headers: for the raw engine, which writes
// the format on its own, and for a file's length.
inline constexpr uint32_t kFileHeaderSize = 148;
inline constexpr uint32_t kRecordHeaderSize = 22;

inline uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Little-endian fields, as the file format and the values hold them.
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_u64(const uint8_t* p) { return get_u32(p) | uint64_t(get_u32(p + 4)) << 32; }

// The first eight bytes of a value: its code and its size.
inline uint64_t fingerprint(uint32_t code, uint32_t size) { return code | uint64_t(size) << 32; }

// Makes the bytes of values: a pool of random blocks of 2S bytes, picked by a
// value's code, with the code and the size written into the first 8 bytes.
class value_maker {
 public:
  explicit value_maker(uint32_t s);
  void make(uint32_t code, uint32_t size, uint8_t* out) const {
    std::memcpy(out, &pool_[size_t(code % kPool) * 2 * s_], size);
    put_u32(out, code);
    put_u32(out + 4, size);
  }

 private:
  static constexpr uint32_t kPool = 4099;
  uint32_t s_;
  std::vector<uint8_t> pool_;
};

// The size of the data set at one N, and the seed of its random choices.
struct data_plan {
  uint32_t n = 0;  // objects
  uint32_t k = 0;  // attributes per object
  uint32_t s = 0;  // value size
  uint64_t seed = 0;
  uint64_t records() const { return uint64_t(n) * (k + 1); }
  uint64_t values() const { return uint64_t(n) * k; }
  uint32_t random_ops() const {
    return static_cast<uint32_t>(std::min<uint64_t>(kMaxRandomOps, values()));
  }
  // The length of the xferdb file that holds the data set.
  uint64_t file_bytes() const {
    return kFileHeaderSize + uint64_t(n) * (kRecordHeaderSize + k * uint64_t(kRecordHeaderSize + s));
  }
  // The code of the value that the build writes for an object and attribute.
  uint32_t first_code(uint32_t object, uint32_t attribute) const {
    return static_cast<uint32_t>(uint64_t(object) * k + attribute - 1);
  }
};

// Calls put(id, attribute, data, size) for every record of the data set in
// the order of an xferdb file: each object's own record (attribute
// kObjectRecord, no data), then its attributes.
template <typename Put>
void for_each_record(const data_plan& plan, const value_maker& values, Put put) {
  std::vector<uint8_t> value(2 * plan.s);
  for (uint32_t i = 0; i < plan.n; ++i) {
    put(i + 1, kObjectRecord, value.data(), 0);
    for (uint32_t a = 1; a <= plan.k; ++a) {
      values.make(plan.first_code(i, a), plan.s, value.data());
      put(i + 1, a, value.data(), plan.s);
    }
  }
}

// A random (object index, attribute id) pair for each operation of a random
// workload; the same list for every engine.
struct random_operations {
  std::vector<uint32_t> object;
  std::vector<uint32_t> attribute;
};

// The list of the workload with the given index (workloads draw lists of
// their own).
random_operations make_random_operations(const data_plan& plan, uint64_t workload_index);

// What the database holds, as the harness expects it.
struct database_model {
  explicit database_model(const data_plan& plan)
      : plan(plan), code(plan.values()), doubled(plan.values(), 0), live(plan.n, 1) {
    for (uint64_t r = 0; r < code.size(); ++r) code[r] = static_cast<uint32_t>(r);
  }
  uint64_t slot(uint32_t object, uint32_t attribute) const {
    return uint64_t(object) * plan.k + (attribute - 1);
  }
  uint32_t size(uint64_t r) const { return doubled[r] ? 2 * plan.s : plan.s; }
  data_plan plan;
  std::vector<uint32_t> code;
  std::vector<uint8_t> doubled;
  std::vector<uint8_t> live;
};

// Sums the fingerprints of the values a scan reads.
struct scan_sink {
  uint64_t sum = 0;
  uint64_t count = 0;
  void add(const uint8_t* data, uint32_t size) {
    sum += size >= 8 ? get_u64(data) : 0;
    ++count;
  }
};

}  // namespace xferdb_bench

#endif  // XFERDB_BENCH_DATA_SET_H_
