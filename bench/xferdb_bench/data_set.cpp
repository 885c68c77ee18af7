// SPDX-License-Identifier: MIT
#include "bench/xferdb_bench/data_set.h"

namespace xferdb_bench {

// Both the value pool and the operation lists come from splitmix, started at a fixed or
// plan-derived state, so equal inputs repeat the same bytes and operations.
value_maker::value_maker(uint32_t s) : s_(s), pool_(size_t(kPool) * 2 * s) {
  uint64_t state = 0x5EED0F0B1EC75ull;
  for (auto& byte : pool_) byte = static_cast<uint8_t>(splitmix(state));
}

random_operations make_random_operations(const data_plan& plan, uint64_t workload_index) {
  random_operations ops;
  uint64_t state = plan.seed * 1000003u + workload_index * 7919u + plan.n;
  uint32_t count = plan.random_ops();
  ops.object.resize(count);
  ops.attribute.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    ops.object[i] = static_cast<uint32_t>(splitmix(state) % plan.n);
    // Attribute ids start at 1: k = 4 gives 1..4. With n or k zero, count is 0 and no modulo runs.
    ops.attribute[i] = 1 + static_cast<uint32_t>(splitmix(state) % plan.k);
  }
  return ops;
}

}  // namespace xferdb_bench
