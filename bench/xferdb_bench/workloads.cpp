// SPDX-License-Identifier: MIT
// The workloads' timed parts and table, and the frame around them in the
// measuring child: the run's set-up, the lines to the parent, the check of
// what the timed loop read and of what the workload left.
#include "bench/xferdb_bench/workloads.h"

#include <cinttypes>
#include <cstdio>

namespace xferdb_bench {
namespace {

uint64_t per_object(const data_plan& plan) { return plan.n; }
uint64_t per_value(const data_plan& plan) { return plan.values(); }
uint64_t per_random_op(const data_plan& plan) { return plan.random_ops(); }
// Rounded up to match time_remove(), which takes the indexes 0, 2, 4 and so on: with N = 5 that is
// 3 objects. The widening comes before the addition, so the largest 32-bit N does not wrap to 0.
uint64_t per_other_object(const data_plan& plan) { return (uint64_t(plan.n) + 1) / 2; }

void time_build(workload_run& run) {
  run.start();
  run.db.build(run.path, run.plan, run.values);
  run.stop();
}

void time_open_walk(workload_run& run) {
  std::vector<uint32_t> ids;
  // Room for the ids is reserved before the clock starts, so the timed walk does not pay for
  // growing the vector.
  ids.reserve(run.plan.n);
  run.start();
  run.db.open(run.path, run.plan);
  run.db.begin(access::read);
  run.db.walk(ids);
  run.db.commit();
  // Opening and closing are inside the time here, while time_get() and time_scan() keep both
  // outside it.
  run.db.close();
  run.stop();
  run.checked_in_loop = true;
  run.got.count = ids.size();
  run.want.count = run.plan.n;
  for (uint32_t id : ids) run.got.sum += id;
  // The ids should be 1 to N, whose sum is N(N+1)/2: for N = 4 it is 10. The count and sum do not
  // depend on the order in which the engine lists them.
  run.want.sum = uint64_t(run.plan.n) * (run.plan.n + 1) / 2;
}

void time_get(workload_run& run) {
  const random_operations& ops = run.ops;
  for (uint32_t i = 0; i < ops.object.size(); ++i) {
    uint64_t r = run.model.slot(ops.object[i], ops.attribute[i]);
    // The expected sum is made from the model before the clock starts. A pair drawn twice is added
    // twice, just as the timed loop reads it twice.
    run.want.sum += fingerprint(run.model.code[r], run.model.size(r));
  }
  run.want.count = ops.object.size();
  engine& db = run.db;
  uint8_t* buffer = run.buffer.data();
  // A value may have been resized to 2S, so the capacity is that of the whole shared buffer.
  const uint32_t cap = 2 * run.plan.s;
  uint64_t got_sum = 0;
  uint64_t got_count = 0;
  db.open(run.path, run.plan);
  run.start();
  db.begin(access::read);
  for (uint32_t i = 0; i < ops.object.size(); ++i) {
    uint32_t size = 0;
    if (db.get(ops.object[i] + 1, ops.attribute[i], buffer, cap, &size)) {
      // The loop adds one number per value instead of comparing its bytes, which keeps the check's
      // share of the time small. A lookup that finds nothing adds to neither total, so the count
      // falls short and run_workload() reports it.
      got_sum += get_u64(buffer);
      ++got_count;
    }
  }
  db.commit();
  run.stop();
  db.close();
  run.checked_in_loop = true;
  run.got = {got_count, got_sum};
}

void time_scan(workload_run& run) {
  // The sum covers the values in model order; addition makes it comparable with a scan in the
  // engine's own order.
  for (uint64_t r = 0; r < run.plan.values(); ++r)
    run.want.sum += fingerprint(run.model.code[r], run.model.size(r));
  run.want.count = run.plan.values();
  scan_sink sink;
  run.db.open(run.path, run.plan);
  run.start();
  run.db.begin(access::read);
  run.db.scan(sink);
  run.db.commit();
  run.stop();
  run.db.close();
  run.checked_in_loop = true;
  run.got.sum = sink.sum;
  run.got.count = sink.count;
}

// Rewrites the random values with new bytes: of the same size, or (resize)
// of the other size, S to 2S or back.
enum class new_size { same, other };
// Each write changes the model and the database together, so that verify() can later compare them.
// The time includes the close, so work that an engine puts off until then is counted.
void rewrite(workload_run& run, new_size sizes) {
  const random_operations& ops = run.ops;
  database_model& model = run.model;
  engine& db = run.db;
  uint8_t* buffer = run.buffer.data();
  uint32_t step = static_cast<uint32_t>(run.plan.values());
  db.open(run.path, run.plan);
  run.start();
  db.begin(access::write);
  for (uint32_t i = 0; i < ops.object.size(); ++i) {
    uint64_t r = model.slot(ops.object[i], ops.attribute[i]);
    // The model is changed first, as the new bytes are made from its new code. With 1000 values,
    // code 7 becomes 1007; a slot drawn twice moves twice, and the last write is what the model
    // holds.
    model.code[r] += step;
    // The flag is flipped before size() is asked, so the size is that of the new value. A slot
    // drawn twice in one resize run returns to the size it had.
    if (sizes == new_size::other) model.doubled[r] ^= 1;
    uint32_t size = model.size(r);
    run.values.make(model.code[r], size, buffer);
    db.put(ops.object[i] + 1, ops.attribute[i], buffer, size);
  }
  db.commit();
  db.close();
  run.stop();
}
void time_update(workload_run& run) { rewrite(run, new_size::same); }
void time_resize(workload_run& run) { rewrite(run, new_size::other); }

void time_remove(workload_run& run) {
  run.db.open(run.path, run.plan);
  run.start();
  run.db.begin(access::write);
  // Index i is the object with id i + 1, so the odd ids go: with N = 5 objects 1, 3 and 5 are
  // removed and 2 and 4 stay. The model's live flags record this for verify().
  for (uint32_t i = 0; i < run.plan.n; i += 2) {
    run.db.remove(i + 1);
    run.model.live[i] = 0;
  }
  run.db.commit();
  run.db.close();
  run.stop();
}

// The order is that of the report and of performance.dat's columns; a random
// workload's list is drawn from its place.
constexpr workload kWorkloads[] = {
    {.key = "build", .title = "build", .operation = "an object created with its {k} attributes",
     .operations = per_object, .builds = true, .timed = time_build},
    {.key = "open_walk", .title = "open + walk", .operation = "an id listed",
     .operations = per_object, .timed = time_open_walk},
    {.key = "get", .title = "random get",
     .operation = "a value read ({random} reads, or N×K if fewer)", .operations = per_random_op,
     .random = true, .timed = time_get},
    {.key = "scan", .title = "scan", .operation = "a value read (all N×K)",
     .operations = per_value, .timed = time_scan},
    {.key = "update", .title = "update", .operation = "a value written (as many as the gets)",
     .operations = per_random_op, .random = true, .changes = true, .timed = time_update},
    {.key = "resize", .title = "resize churn",
     .operation = "a value written (as many as the gets)", .operations = per_random_op,
     .random = true, .changes = true, .timed = time_resize},
    {.key = "remove", .title = "remove half", .operation = "an object removed (N/2)",
     .operations = per_other_object, .changes = true, .timed = time_remove},
};

// Checks what the database at path holds against the model: the walk's ids,
// and the values of every record (small N) or of a sample, the changed ones
// among them.
void verify(engine& db, const std::string& path, const database_model& model,
            const value_maker& values, const random_operations* changed) {
  const data_plan& plan = model.plan;
  db.open(path, plan);
  db.begin(access::read);
  std::vector<uint32_t> ids;
  db.walk(ids);
  std::vector<uint32_t> want_ids;
  for (uint32_t i = 0; i < plan.n; ++i)
    if (model.live[i]) want_ids.push_back(i + 1);
  // Engines may walk in different orders, so the ids are sorted; want_ids is ascending as built.
  // Comparing the whole vectors finds missing, extra and repeated ids.
  std::sort(ids.begin(), ids.end());
  if (ids != want_ids)
    fail("the walk listed %zu ids, expected %zu (or other ids)", ids.size(), want_ids.size());

  std::vector<uint64_t> sample;
  if (plan.values() <= kFullCheckValues) {
    for (uint64_t r = 0; r < plan.values(); ++r) sample.push_back(r);
  } else {
    // The state is derived from the plan's seed, so one plan gives the same sample in each run. A
    // slot may come up more than once, which merely repeats its check.
    uint64_t state = plan.seed ^ 0xC0FFEE;
    for (int i = 0; i < 10000; ++i) sample.push_back(splitmix(state) % plan.values());
    if (changed)
      for (size_t i = 0; i < changed->object.size() && i < 2000; ++i)
        sample.push_back(model.slot(changed->object[i], changed->attribute[i]));
    // The last slot is added by hand, as a random draw may miss the end of the data.
    sample.push_back(plan.values() - 1);
  }
  std::vector<uint8_t> want(2 * plan.s), got(2 * plan.s);
  for (uint64_t r : sample) {
    // A slot number is split back into its object and attribute: with K = 4, slot 6 is object
    // index 1, which has id 2, and attribute 3. Attributes count from 1.
    uint32_t object = static_cast<uint32_t>(r / plan.k);
    uint32_t attribute = static_cast<uint32_t>(r % plan.k) + 1;
    uint32_t size = 0;
    // The buffer is cleared so that bytes left by the previous value cannot pass for this one.
    std::fill(got.begin(), got.end(), 0);
    bool found = db.get(object + 1, attribute, got.data(), 2 * plan.s, &size);
    // For a removed object, success means that the lookup finds nothing.
    if (!model.live[object]) {
      if (found) fail("object %" PRIu32 " was removed but its attribute is found", object + 1);
      continue;
    }
    if (!found) fail("object %" PRIu32 " attribute %" PRIu32 " is missing", object + 1, attribute);
    uint32_t want_size = model.size(r);
    values.make(model.code[r], want_size, want.data());
    // The size is compared first, so the bytes are compared only when the engine returned the full
    // expected length.
    if (size != want_size || std::memcmp(got.data(), want.data(), want_size) != 0)
      fail("object %" PRIu32 " attribute %" PRIu32 ": wrong value (size %" PRIu32
           ", expected %" PRIu32 ")",
           object + 1, attribute, size, want_size);
  }
  db.commit();
  db.close();
}

}  // namespace

std::span<const workload> workloads() { return kWorkloads; }

workload_id find_workload(std::string_view key) {
  workload_id w = 0;
  while (w < std::size(kWorkloads) && kWorkloads[w].key != key) ++w;
  return w;
}

workload_id workload_named(std::string_view key) {
  workload_id w = find_workload(key);
  // A string_view need not end in a null character, so its length is passed to the format.
  if (w == std::size(kWorkloads)) fail("no workload '%.*s'", int(key.size()), key.data());
  return w;
}

workload_id build_workload() {
  for (workload_id w = 0; w < std::size(kWorkloads); ++w)
    if (kWorkloads[w].builds) return w;
  fail("no workload builds the database");
}

void run_workload(engine_id e, workload_id w, const data_plan& plan, const std::string& path,
                  int fd) {
  const workload& chosen = kWorkloads[w];
  std::unique_ptr<engine> db = make_engine(e);
  value_maker values(plan.s);
  database_model model(plan);
  std::vector<uint8_t> buffer(2 * plan.s);
  random_operations ops;
  if (chosen.random) ops = make_random_operations(plan, w);
  workload_run run(*db, plan, path, values, model, ops, buffer);
  // Reading the count costs calls of its own: measured once, taken off.
  run.calls0 = io_calls();
  // Two readings in a row differ by what one reading costs. The start() of the timed part
  // overwrites calls0 later, and the difference is taken off the final count: readings of 100 and
  // 153 with a probe of 3 give 50.
  const int64_t probe = io_calls() - run.calls0;

  chosen.timed(run);

  char line[64];
  // The counters begin at -1, and a negative one means there is no count, so the "C" line is left
  // out.
  if (run.calls0 >= 0 && run.calls1 >= 0) {
    std::snprintf(line, sizeof line, "C %" PRId64, run.calls1 - run.calls0 - probe);
    send_line(fd, line);
  }
  std::snprintf(line, sizeof line, "T %.9f", run.t1 - run.t0);
  send_line(fd, line);
  // The loop's own totals are checked after the time has been sent, so the comparison is not part
  // of the measurement.
  if (run.checked_in_loop && run.got != run.want)
    fail("the timed loop read %" PRIu64 " values with the wrong contents or count (expected %" PRIu64
         ")",
         run.got.count, run.want.count);
  // A workload that only reads has been checked by its own loop; reopening
  // the database to check it again is done at small N, where it is cheap.
  if (!chosen.reads_only() || plan.values() <= kFullCheckValues)
    verify(*db, path, model, values, ops.object.empty() ? nullptr : &ops);
  // Sent last, after the loop's check and verify() where they apply, so the parent can take it as
  // the end of a good run.
  send_line(fd, "V ok");
}

}  // namespace xferdb_bench
