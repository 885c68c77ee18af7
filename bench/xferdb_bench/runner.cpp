// SPDX-License-Identifier: MIT
#include "bench/xferdb_bench/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bench/xferdb_bench/format.h"
#include "bench/xferdb_bench/report.h"

namespace xferdb_bench {

namespace fs = std::filesystem;

// Runs the configured workloads for each engine at each N and gathers timings, call counts and
// memory figures in one bench_results. run_bench owns that object and the runner fills it through
// a reference. A workload that builds leaves its file behind as the engine's pristine database,
// and the other workloads start from a copy of it, so a build has to come first or be made up for
// by ensure_pristine. The scratch folder must exist before a path is formed, and it is removed
// only after the outputs are written.
double measurement::median() const {
  if (seconds.empty()) return NAN;
  // Sorts a copy, so the stored seconds keep the order of the repetitions.
  std::vector<double> s = seconds;
  std::sort(s.begin(), s.end());
  // With an even count the two middle values are averaged: for 1, 2, 3, 10 m is 2 and the result
  // is (2 + 3) / 2 = 2.5.
  size_t m = s.size() / 2;
  return s.size() % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// For an even count this takes the upper middle value without averaging, so the result is a count
// that some repetition reported: 4 and 6 give 6. The list can be shorter than seconds, because
// run_one leaves out NaN counts.
double measurement::median_calls() const {
  if (calls.empty()) return NAN;
  std::vector<double> c = calls;
  std::sort(c.begin(), c.end());
  return c[c.size() / 2];
}

double measurement::total() const {
  double t = 0;
  for (double x : seconds) t += x;
  return t;
}

// Looks up level by level instead of with operator[], which would add empty entries and is not
// available on a const map. The pointer stays good while other measurements are added, since
// std::map does not move its elements.
const measurement* bench_results::find(uint32_t n, engine_id e, workload_id w) const {
  auto a = runs.find(n);
  if (a == runs.end()) return nullptr;
  auto b = a->second.find(e);
  if (b == a->second.end()) return nullptr;
  auto c = b->second.find(w);
  if (c == b->second.end()) return nullptr;
  return &c->second;
}

namespace {

bool files_equal(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    // Equal counts at each step keep the two streams at the same offset, so comparing the buffers
    // compares the same stretch of both files.
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    // A short read sets the fail state and ends the loop. A file of exactly 1 MiB fills the first
    // read without failing, so it takes a second read of 0 bytes to end it. Two empty files count
    // as equal.
    if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
  }
}

class runner {
 public:
  runner(const options& config, bench_results& results) : config_(config), results_(results) {}

  void run() {
    // Sets results_.scratch, from which db_path forms the name of each database, so it comes
    // before the first size.
    prepare_scratch();
    results_.load_start = read_file_line("/proc/loadavg", nullptr);
    double started = now_seconds();
    for (uint32_t n : config_.sizes) run_size(n);
    results_.elapsed = now_seconds() - started;
    results_.load_end = read_file_line("/proc/loadavg", nullptr);
  }

  void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(results_.scratch, ignored);
  }

 private:
  void prepare_scratch() {
    std::string base = config_.scratch;
    if (base.empty())
      base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    // The process id keeps runs that go on at the same time in separate folders.
    results_.scratch = base + "/xferdb-bench." + std::to_string(::getpid());
    fs::create_directories(results_.scratch);
    results_.scratch_kind = filesystem_kind(results_.scratch);
    std::printf("scratch folder %s (%s)\n", results_.scratch.c_str(),
                results_.scratch_kind.c_str());
  }

  // N and the role are part of the name, so the "pristine", "build" and "work" files of an engine
  // exist side by side, as in <key>-1000-work.db.
  std::string db_path(engine_id e, uint32_t n, const char* role) const {
    return results_.scratch + "/" + kEngines[e].key + "-" + std::to_string(n) + "-" + role +
           ".db";
  }

  // Asks the engine for the list, since a database may consist of more than one file. Errors are
  // dropped because the files often do not exist yet.
  static void remove_db(const engine& db, const std::string& path) {
    std::error_code ignored;
    for (const std::string& f : db.files(path)) fs::remove(f, ignored);
  }

  // The file that later workloads of an engine start from. xferdb falls back to
  // the raw image, which holds the same bytes, when its own build did not
  // finish.
  bool ensure_pristine(engine_id e, uint32_t n) {
    std::string pristine = db_path(e, n, "pristine");
    if (fs::exists(pristine)) return true;
    if (e == kXferdb) {
      std::string raw = db_path(kRaw, n, "pristine");
      if (!fs::exists(raw)) {
        value_maker values(config_.s);
        make_engine(kRaw)->build(raw, config_.plan_for(n), values);
      }
      fs::copy_file(raw, pristine, fs::copy_options::overwrite_existing);
      // Remembered so that run_size does not compare this copy with the raw image it came from.
      results_.pristine_from_raw.insert(n);
      return true;
    }
    // Without a build of its own in this run (it was not asked for), the
    // engine builds its database once, untimed.
    const measurement* build = results_.find(n, e, build_workload());
    // A build that was already tried and left no pristine file is not repeated here; the caller
    // marks the workload as skipped.
    if (build && build->status != run_status::not_run) return false;
    data_plan plan = config_.plan_for(n);
    child_outcome outcome = run_child(config_.timeout, [&](int fd) {
      value_maker values(plan.s);
      make_engine(e)->build(pristine, plan, values);
      send_line(fd, "T 0");
      send_line(fd, "V ok");
    });
    return outcome.status == run_status::ok && fs::exists(pristine);
  }

  // Whether measurement m needs no more rounds.
  bool enough(const measurement& m, int round) const {
    return (round >= config_.min_reps && m.total() >= config_.min_total) ||
           (round >= std::min(3, config_.min_reps) && m.total() >= kLongTotalSeconds);
  }

  void run_size(uint32_t n) {
    data_plan plan = config_.plan_for(n);
    std::printf("\n== N = %s objects x %u attributes x %u bytes (%s records)\n",
                format_count(n).c_str(), plan.k, plan.s, format_count(plan.records()).c_str());
    for (workload_id w : config_.workloads) {
      for (int round = 0; round < config_.max_reps; ++round) {
        // Stays false when no engine had anything left to run, which ends the rounds before
        // max_reps.
        bool any = false;
        for (engine_id e : config_.engines) {
          // Creates the entry on first use, so unsupported and skipped workloads also appear in
          // the results.
          measurement& m = results_.runs[n][e][w];
          if (!runs(e, w)) {
            m.status = run_status::unsupported;
            continue;
          }
          // These states are final for this N: later rounds do not try again.
          if (m.status == run_status::timeout || m.status == run_status::error ||
              m.status == run_status::skipped)
            continue;
          // A timeout at one N carries over to the sizes that come after it, so the full timeout
          // is not spent again on each.
          if (timed_out_[e].count(w)) {
            m.status = run_status::skipped;
            m.message = "timed out at N = " + format_count(timed_out_[e][w]);
            continue;
          }
          if (enough(m, round)) continue;
          if (!workload_of(w).builds && !ensure_pristine(e, n)) {
            m.status = run_status::skipped;
            m.message = "no database to start from";
            continue;
          }
          any = true;
          run_one(e, w, plan, m);
        }
        if (!any) break;
      }
      for (engine_id e : config_.engines) print_line(n, e, w);
      std::fflush(stdout);
    }
    // The harness's own check: xferdb's build writes the raw image's bytes.
    std::string xferdb_built = db_path(kXferdb, n, "pristine");
    std::string raw_built = db_path(kRaw, n, "pristine");
    if (fs::exists(xferdb_built) && fs::exists(raw_built) && !results_.pristine_from_raw.count(n))
      results_.identical[n] = files_equal(xferdb_built, raw_built);
    // Must follow the comparison above and precede the removal below, because the probe opens the
    // pristine file itself.
    if (fs::exists(xferdb_built) || ensure_pristine(kXferdb, n)) measure_memory(n);
    // Goes over all engines, not only the configured ones: ensure_pristine may have built a raw
    // image for xferdb alone.
    for (int e = 0; e < kEngineCount; ++e)
      remove_db(*make_engine(engine_id(e)), db_path(engine_id(e), n, "pristine"));
  }

  // The console's line of one measurement.
  void print_line(uint32_t n, engine_id e, workload_id w) const {
    const measurement* found = results_.find(n, e, w);
    if (!found || found->status == run_status::not_run) return;
    const measurement& m = *found;
    const workload& chosen = workload_of(w);
    std::printf("  %-12s %-7s ", chosen.title, kEngines[e].key);
    if (m.status == run_status::unsupported) {
      std::printf("-\n");
    } else if (m.status == run_status::timeout) {
      std::printf("> %s s (timeout)\n", format_seconds(config_.timeout).c_str());
    } else if (m.status == run_status::skipped) {
      std::printf("not run (%s)\n", m.message.c_str());
    } else if (m.status == run_status::error) {
      std::printf("FAILED: %s\n", m.message.c_str());
    } else {
      // One repetition performs many operations, so the medians are divided: 0.5 s over 1,000,000
      // operations is 0.5 us/op.
      double operations = double(chosen.operations(config_.plan_for(n)));
      std::printf("%10s s  %8s us/op  %9.3f calls/op  (%zu reps)\n",
                  format_seconds(m.median()).c_str(), format_micro(m.median() / operations).c_str(),
                  m.median_calls() / operations, m.seconds.size());
    }
  }

  void run_one(engine_id e, workload_id w, const data_plan& plan, measurement& m) {
    uint32_t n = plan.n;
    std::unique_ptr<engine> db = make_engine(e);
    bool builds = workload_of(w).builds;
    std::string path = db_path(e, n, builds ? "build" : "work");
    // Clears leftovers of an earlier repetition, so a build starts from nothing and other
    // workloads from a fresh copy. Both steps happen outside the child.
    remove_db(*db, path);
    if (!builds)
      fs::copy_file(db_path(e, n, "pristine"), path, fs::copy_options::overwrite_existing);
    child_outcome outcome =
        run_child(config_.timeout, [&](int fd) { run_workload(e, w, plan, path, fd); });
    std::ostringstream& tsv = results_.tsv;
    // The repetition number is taken before the new time is added, so the first line says 1.
    tsv << n << '\t' << kEngines[e].key << '\t' << workload_of(w).key << '\t'
        << m.seconds.size() + 1 << '\t';
    if (outcome.status == run_status::ok) {
      m.status = run_status::ok;
      m.seconds.push_back(outcome.seconds);
      // NaN means no call count; it would also break the ordering that the sort in median_calls
      // relies on.
      if (!std::isnan(outcome.calls)) m.calls.push_back(outcome.calls);
      tsv << std::to_string(outcome.seconds) << "\tok\n";
      if (builds) {
        std::string pristine = db_path(e, n, "pristine");
        // The newest successful build replaces the previous one. The early return skips the
        // cleanup at the end, as the file now lives under the pristine name.
        remove_db(*db, pristine);
        fs::rename(path, pristine);
        return;
      }
    } else if (outcome.status == run_status::timeout) {
      m.status = run_status::timeout;
      // Drops the times of earlier rounds, so median() gives NAN instead of a figure from an
      // incomplete series.
      m.seconds.clear();
      timed_out_[e][w] = n;
      tsv << "NaN\ttimeout\n";
    } else {
      m.status = run_status::error;
      m.message = outcome.message;
      // Only errors are counted here, so a timeout does not change the exit code of run_bench.
      ++results_.failures;
      tsv << "NaN\tfailed: " << outcome.message << "\n";
      std::fprintf(stderr, "FAILED: %s %s at N = %u: %s\n", kEngines[e].key, workload_of(w).key,
                   n, outcome.message.c_str());
    }
    remove_db(*db, path);
  }

  void measure_memory(uint32_t n) {
    data_plan plan = config_.plan_for(n);
    std::string path = db_path(kXferdb, n, "pristine");
    child_outcome outcome =
        run_child(config_.timeout, [&](int fd) { run_memory_probe(plan, path, fd); });
    const memory_figures& figures = results_.memory[n] = read_memory_figures(plan, outcome);
    if (figures.ok)
      std::printf("  index memory: %.1f bytes per record on the heap (%.1f RSS); plain list %.1f; "
                  "file bytes held %.2f MB of %.2f\n",
                  figures.heap, figures.rss, figures.list_heap, figures.held / 1e6,
                  figures.file / 1e6);
    else
      std::printf("  index memory: %s\n", figures.message.c_str());
  }

  const options& config_;
  bench_results& results_;
  // The N at which a workload of an engine ran out of time: it is not run at
  // a larger N.
  std::map<engine_id, std::map<workload_id, uint32_t>> timed_out_;
};

}  // namespace

// The outputs are written after run() has filled the results, and the exit code is 1 if at least
// one repetition failed.
int run_bench(const options& config) {
  bench_results results;
  runner bench(config, results);
  bench.run();
  write_outputs(config, results);
  bench.remove_scratch();
  return results.failures ? 1 : 0;
}

}  // namespace xferdb_bench
