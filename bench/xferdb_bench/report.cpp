// SPDX-License-Identifier: MIT
// Every table of the report is a markdown_table: its columns, then a row of
// cells per line, written in one go.
#include "bench/xferdb_bench/report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "bench/xferdb_bench/format.h"
#include "xferdb/xferdb.h"

namespace xferdb_bench {
namespace {

namespace fs = std::filesystem;

// Right-aligned (numbers) and left-aligned columns.
constexpr const char* kRight = "--:";
constexpr const char* kLeft = "---";

// A Markdown table: the names and alignments of its columns, then its rows,
// one cell per column.
class markdown_table {
 public:
  // Returns the table so that calls can be chained. Only the alignment's pointer is kept, so it
  // must outlive the table, as kLeft and kRight do.
  markdown_table& column(std::string name, const char* alignment) {
    names_.push_back(std::move(name));
    alignments_.push_back(alignment);
    return *this;
  }
  // A column per N: "N = 1,000" and so on.
  markdown_table& size_columns(const std::vector<uint32_t>& sizes) {
    for (uint32_t n : sizes) column("N = " + format_count(n), kRight);
    return *this;
  }
  // The cells must match the columns in number and order; nothing here pads or checks them.
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

  // The alignment line after the names is what makes Markdown read the lines as a table; for a
  // left and a right column it is "|---|--:|".
  void write(std::ostream& md) const {
    write_line(md, names_);
    for (const char* alignment : alignments_) md << '|' << alignment;
    md << "|\n";
    for (const std::vector<std::string>& cells : rows_) write_line(md, cells);
  }

 private:
  static void write_line(std::ostream& md, const std::vector<std::string>& cells) {
    // An empty cell gets a single space instead of two: the cells "a" and "" give "| a | |".
    for (const std::string& cell : cells) md << (cell.empty() ? "| " : "| " + cell + " ");
    md << "|\n";
  }
  std::vector<std::string> names_;
  std::vector<const char*> alignments_;
  std::vector<std::vector<std::string>> rows_;
};

// The ratio of xferdb's median to another engine's, or a lower bound when
// xferdb ran out of time; NaN when either is missing.
struct engine_ratio {
  // NaN marks a missing ratio. Callers test for it with isnan, since a comparison with NaN is
  // simply false and would read as a missed goal.
  double value = NAN;
  bool lower_bound = false;
};

// A goal's figure at one N, and whether it meets the goal.
struct goal_figure {
  // The figure without its mark; goal_row appends ✓ or ✗ according to met.
  std::string text;
  bool met;
};

// A goal on the ratio of xferdb to a peer in one workload.
struct ratio_goal {
  const char* name;
  const char* target;
  // Inclusive: a ratio equal to the limit meets the goal.
  double limit;
  // The workload's key in the workloads table, looked up by workload_named when the goals are
  // written.
  const char* workload;
  engine_id peer;
  uint32_t from_n = 0;  // below it the goal does not apply: "—"
};

// One row of the goals table per entry, in this order. Entries that leave out the last field get
// from_n = 0 and apply at every size.
constexpr ratio_goal kRatioGoals[] = {
    {"open + walk vs raw", "≤ 1.5× raw", 1.5, "open_walk", kRaw},
    {"open + walk vs LMDB, from N = 10,000", "≤ 1× LMDB", 1.0, "open_walk", kLmdb, 10000},
    {"random get vs LMDB", "≤ 1× LMDB", 1.0, "get", kLmdb},
    {"scan vs LMDB", "≤ 1× LMDB", 1.0, "scan", kLmdb},
    {"scan vs raw", "≤ 1.5× raw", 1.5, "scan", kRaw},
    // The write side.
    {"build vs raw write", "≤ 1.5× raw", 1.5, "build", kRaw},
    {"update vs LMDB", "≤ 1× LMDB", 1.0, "update", kLmdb},
    {"resize churn vs LMDB", "≤ 1× LMDB", 1.0, "resize", kLmdb},
    {"remove half vs LMDB", "≤ 1× LMDB", 1.0, "remove", kLmdb},
};

// Turns the finished results into the two texts, performance.dat and report.md. The sections walk
// the sizes, workloads and engines of the options and fetch their figures through a few shared
// helpers: per_op for the time of one operation, ratio_to for xferdb against a peer, and the cell
// functions, which also put missing measurements into words. Nothing is measured or changed here.
// The options and results are held by reference and must outlive the writer.
class report_writer {
 public:
  report_writer(const options& config, const bench_results& results)
      : config_(config), results_(results) {}

  // Median time per operation in microseconds against N: one column per
  // workload and engine, in the order workload-major, engine-minor; then the
  // index memory per record of xferdb and of the plain list.
  void write_data(std::ostream& data) const {
    // Both heading lines start with '#', which gnuplot skips as a comment.
    data << "# xferdb benchmark " << config_.date << ", library commit " << config_.commit
         << "; K = " << config_.k << ", S = " << config_.s
         << "; median microseconds per operation; NaN = not measured\n";
    data << "# N";
    // Every workload and engine of the tables gets a column, even one left out on the command
    // line, so the column numbers do not depend on the options. The loops below must keep this
    // same nesting.
    for (const workload& w : workloads())
      for (const engine_info& e : kEngines) data << ' ' << w.key << ':' << e.key;
    data << " memory:xferdb memory:list\n";
    for (uint32_t n : config_.sizes) {
      data << n;
      for (workload_id w = 0; w < workloads().size(); ++w)
        for (int e = 0; e < kEngineCount; ++e) {
          double v = per_op(n, engine_id(e), w);
          char text[32];
          // Missing measurements are spelled "NaN" so that the column count stays the same on each
          // line. Seconds become microseconds: 0.0000025 is written as 2.5.
          if (std::isnan(v)) std::snprintf(text, sizeof text, "NaN");
          else std::snprintf(text, sizeof text, "%.6g", v * 1e6);
          data << ' ' << text;
        }
      // A size without a successful memory probe still fills both columns, with NaN.
      auto mem = results_.memory.find(n);
      if (mem != results_.memory.end() && mem->second.ok)
        data << ' ' << mem->second.heap << ' ' << mem->second.list_heap << '\n';
      else
        data << " NaN NaN\n";
    }
  }

  void write_report(std::ostream& md) const {
    md << "Measured on " << config_.date << " with the library at commit `" << config_.commit
       << "`; " << (config_.quick ? "quick run (`--quick`: N up to 100,000)" : "full run")
       << ", " << format_seconds(results_.elapsed) << " s in all.\n\n";
    write_machine(md);
    write_sizes(md);
    write_per_operation(md);
    write_calls(md);
    write_goals(md);
    write_memory(md);
    write_checks(md);
  }

 private:
  void write_machine(std::ostream& md) const {
    struct utsname uts;
    ::uname(&uts);
    std::string cpu = read_file_line("/proc/cpuinfo", "model name");
    std::string memory = read_file_line("/proc/meminfo", "MemTotal");
    char memory_text[64];
    // MemTotal is given in kB, and strtod stops at the unit: 16777216 kB / 1048576 gives "16.0
    // GiB".
    std::snprintf(memory_text, sizeof memory_text, "%.1f GiB",
                  std::strtod(memory.c_str(), nullptr) / (1024.0 * 1024.0));
    markdown_table table;
    // Markdown needs a heading line, so the two columns get empty names.
    table.column("", kLeft).column("", kLeft);
    table.row({"CPU", cpu.empty() ? "unknown" : cpu});
    table.row({"logical CPUs (nproc)", std::to_string(std::thread::hardware_concurrency())});
    table.row({"memory", memory_text});
    table.row({"kernel", std::string(uts.sysname) + ' ' + uts.release + ' ' + uts.machine});
    table.row({"compiler", std::string(__VERSION__) + " (Release, -O3)"});
    table.row({"SQLite", sqlite_version()});
    table.row({"LMDB", lmdb_version()});
    table.row({"scratch folder",
               fs::path(results_.scratch).parent_path().string() + ", " + results_.scratch_kind});
    // Three averages such as "0.52 0.48 0.40" take fourteen characters; the cut drops what follows
    // them.
    table.row({"load average (1, 5, 15 min) at start / end",
               results_.load_start.substr(0, 14) + " / " + results_.load_end.substr(0, 14)});
    table.row({"data set", "K = " + std::to_string(config_.k) + " attributes of S = " +
                               std::to_string(config_.s) + " bytes per object; time limit " +
                               format_seconds(config_.timeout) + " s per measurement"});
    table.write(md);
    md << "\n";
  }

  // A table per N: the seconds of every workload and engine, and xferdb's
  // ratios to the others.
  void write_sizes(std::ostream& md) const {
    for (uint32_t n : config_.sizes) {
      data_plan plan = config_.plan_for(n);
      md << "#### N = " << format_count(n) << " objects (" << format_count(plan.records())
         << " records, an xferdb file of " << format_ratio(plan.file_bytes() / 1e6) << " MB)\n\n";
      markdown_table table;
      table.column("workload", kLeft).column("operations", kRight);
      // First the seconds of each engine, then xferdb's ratio to each other engine. The two cell
      // loops further down follow the same order and skip xferdb in the same way.
      for (const engine_info& e : kEngines) table.column(std::string(e.title) + " s", kRight);
      for (int e = 0; e < kEngineCount; ++e)
        if (e != kXferdb)
          table.column(std::string(kEngines[kXferdb].title) + "/" + kEngines[e].title, kRight);
      // Only the requested workloads get rows, while the columns cover all engines; one that was
      // not run shows "—".
      for (workload_id w : config_.workloads) {
        std::vector<std::string> cells{workload_of(w).title,
                                       format_count(workload_of(w).operations(plan))};
        for (int e = 0; e < kEngineCount; ++e) cells.push_back(cell_seconds(n, engine_id(e), w));
        for (int e = 0; e < kEngineCount; ++e)
          if (e != kXferdb) cells.push_back(cell_ratio(ratio_to(n, w, engine_id(e))));
        table.row(std::move(cells));
      }
      table.write(md);
      md << "\n";
    }
    // This text restates rules applied elsewhere: the footnotes ¹ and ² belong to cell_seconds,
    // the ratios to ratio_to. It has to change together with them.
    md << "Seconds are the median of the repetitions (at least " << config_.min_reps
       << ", or " << std::min(3, config_.min_reps) << " when they add up to "
       << format_seconds(kLongTotalSeconds)
       << " s; more for short measurements until they add up to "
       << format_seconds(config_.min_total) << " s, at most " << config_.max_reps
       << "). A ratio is the median of the ratios of the "
          "repetitions that ran in the same round (the engines take turns in each round); below "
          "1 xferdb is faster. \"> T\" is a measurement stopped at the "
          "time limit; a ratio \"> r\" is then a lower bound. ¹ not run: the same workload "
          "ran out of time at a smaller N. ² not run: the engine's build ran out of time or "
          "failed at this N.\n\n";
  }

  void write_per_operation(std::ostream& md) const {
    md << "#### Time per operation (microseconds, median)\n\n";
    // The last column is max/min over the sizes, from flatness_cell; a time that is missing is
    // replaced by its reason.
    engine_table([&](uint32_t n, engine_id e, workload_id w) { return cell_per_op(n, e, w, ""); },
                 "max/min, N ≥ 10,000", [&](engine_id e, workload_id w) {
                   return flatness_cell(e, w);
                 }).write(md);
    md << "\nOne operation is: " << operations_in_words() << ".\n\n";
  }

  void write_calls(std::ostream& md) const {
    md << "#### System calls per operation (reads and writes, median)\n\n";
    engine_table([&](uint32_t n, engine_id e, workload_id w) { return cell_calls(n, e, w); })
        .write(md);
    md << "\nCounted in the measuring process from `/proc/self/io` (syscr + syscw: every read "
          "and write call, pread, pwrite and writev included) over the timed part, divided by "
          "the operations. Memory-mapped engines (LMDB) read without system calls.\n\n";
  }

  void write_goals(std::ostream& md) const {
    md << "#### Goals\n\n";
    markdown_table table;
    table.column("goal", kLeft).column("target", kLeft).size_columns(config_.sizes);
    table.column("verdict", kLeft);
    // The fixed goals are listed even when their workload or peer was not selected; they then show
    // "—" and the verdict "not measured".
    for (const ratio_goal& g : kRatioGoals) {
      workload_id w = workload_named(g.workload);
      table.row(goal_row(g.name, g.target, [&](uint32_t n) -> std::optional<goal_figure> {
        engine_ratio r = ratio_to(n, w, g.peer);
        // Sizes below from_n are treated like missing ones, so a ratio there cannot spoil the
        // verdict.
        if (n < g.from_n || std::isnan(r.value)) return std::nullopt;
        // A lower bound does not meet a goal, whatever its number: xferdb did not finish, and its
        // true ratio is only known to be larger.
        return goal_figure{cell_ratio(r), !r.lower_bound && r.value <= g.limit};
      }));
    }
    for (workload_id w : config_.workloads)
      table.row(goal_row(std::string(workload_of(w).title) + " vs SQLite", "< 1× SQLite",
                         [&](uint32_t n) -> std::optional<goal_figure> {
                           engine_ratio r = ratio_to(n, w, kSqlite);
                           if (std::isnan(r.value)) return std::nullopt;
                           // Strictly below 1, unlike the table's goals, whose limits are
                           // inclusive.
                           return goal_figure{cell_ratio(r), !r.lower_bound && r.value < 1.0};
                         }));
    for (workload_id w : config_.workloads) {
      std::vector<std::string> cells{
          std::string(workload_of(w).title) + ": µs per operation flat from 10,000 to 1,000,000",
          "max/min ≤ 1.5"};
      // All sizes are shown, but the verdict counts only those from 10,000 to 1,000,000.
      for (uint32_t n : config_.sizes) cells.push_back(cell_per_op(n, kXferdb, w, " µs"));
      cells.push_back(flatness_verdict(w));
      table.row(std::move(cells));
    }
    table.row(goal_row("index memory (without the file bytes held) vs the plain list", "≤ 2×",
                       memory_goal([](const memory_figures& f) {
                         // Both figures are heap bytes per record, so the record count cancels
                         // out: 72 against 48 gives 1.5, which meets the goal.
                         double r = f.heap / f.list_heap;
                         return goal_figure{format_ratio(r), r <= 2.0};
                       })));
    table.row(goal_row("file bytes held ≤ the file's length and ≤ " +
                           std::to_string(ODB_FILE_BYTES_HELD_MAX >> 20) + " MiB",
                       "held / length", memory_goal([](const memory_figures& f) {
                         // Two conditions, though the cell shows only held / length. A ratio of 1
                         // means that the handle keeps the whole file in memory.
                         bool met = f.held <= f.file && f.held <= double(ODB_FILE_BYTES_HELD_MAX);
                         return goal_figure{format_ratio(f.held / f.file), met};
                       })));
    table.write(md);
    md << "\n";
  }

  void write_memory(std::ostream& md) const {
    md << "#### Index memory and file bytes held (64-bit build)\n\n";
    md << "The handle's heap, with the blocks it maps beside the heap for its index and "
          "tables (those of 2 MiB or more), against the plain list. The bytes of the file that "
          "the handle holds (the file's length up to "
       << (ODB_FILE_BYTES_HELD_MAX >> 20)
       << " MiB, ODB_FILE_BYTES_HELD_MAX in the public header) lie outside the heap, in blocks "
          "mapped on their own; they are shown apart and left out of both figures.\n\n";
    markdown_table table;
    for (const char* name :
         {"N", "records", "file bytes held (MB)", "file length (MB)", "xferdb heap bytes/record",
          "xferdb RSS bytes/record", "plain list heap bytes/record",
          "plain list RSS bytes/record", "xferdb/list (heap)"})
      table.column(name, kRight);
    for (uint32_t n : config_.sizes) {
      std::vector<std::string> cells{format_count(n), format_count(config_.plan_for(n).records())};
      auto mem = results_.memory.find(n);
      if (mem == results_.memory.end() || !mem->second.ok) {
        cells.push_back(mem == results_.memory.end() ? "not run" : mem->second.message);
        // Pads the row with empty cells to the table's nine columns after the N, the records and
        // the reason. A new column has to be counted here too.
        cells.resize(9);
      } else {
        const memory_figures& f = mem->second;
        // Value and format pairs in the order of the column names above; with the two cells
        // already there they make nine. File sizes are in units of 10^6 bytes, the rest are per
        // record, and the last is the ratio of the two heaps.
        for (auto [value, format] : {std::pair{f.held / 1e6, "%.2f"}, {f.file / 1e6, "%.2f"},
                                     {f.heap, "%.1f"}, {f.rss, "%.1f"}, {f.list_heap, "%.1f"},
                                     {f.list_rss, "%.1f"}, {f.heap / f.list_heap, "%.2f"}}) {
          char text[64];
          std::snprintf(text, sizeof text, format, value);
          cells.push_back(text);
        }
      }
      table.row(std::move(cells));
    }
    table.write(md);
    md << "\n";
  }

  void write_checks(std::ostream& md) const {
    md << "#### Checks of the harness\n\n";
    size_t measured = 0;
    // Each timed repetition counts once, so a measurement with five repetitions adds five.
    for (const auto& [n, engines] : results_.runs)
      for (const auto& [e, runs] : engines)
        for (const auto& [w, m] : runs) measured += m.seconds.size();
    md << "- " << measured << " timed runs. After each, the database was reopened and checked "
          "against the harness's model (the walk's ids, and the values of every record up to "
          "40,000 values, of a sample of about 12,000 above; above 40,000 values, only after "
          "the workloads that write). The timed loops checked the count and the sum of the ids "
          "they listed and of the first 8 bytes of every value they read. "
       << (results_.failures ? std::to_string(results_.failures) + " runs FAILED (see the tables)."
                             : "No check failed.")
       << "\n";
    write_spread(md);
    for (uint32_t n : config_.sizes) {
      // Sizes without anything to note print nothing here.
      if (results_.pristine_from_raw.count(n))
        md << "- N = " << format_count(n)
           << ": xferdb's build did not finish; its other workloads started from the raw image "
              "(the same bytes).\n";
      // An entry exists only where the two files were compared; without one, no statement is made
      // about that size.
      auto it = results_.identical.find(n);
      if (it != results_.identical.end())
        md << "- N = " << format_count(n) << ": the file that xferdb's build wrote is "
           << (it->second ? "byte for byte the raw image." : "NOT the raw image (it differs).")
           << "\n";
    }
    md << "\n";
  }

  // How far the repetitions of one measurement lie apart.
  void write_spread(std::ostream& md) const {
    std::vector<double> spreads;
    std::string worst;
    double worst_spread = 0;
    for (const auto& [n, engines] : results_.runs)
      for (const auto& [e, runs] : engines)
        for (const auto& [w, m] : runs) {
          // Small sizes are left out, as are measurements with fewer than three repetitions, whose
          // range says little.
          if (n < 10000 || m.status != run_status::ok || m.seconds.size() < 3) continue;
          auto [lo, hi] = std::minmax_element(m.seconds.begin(), m.seconds.end());
          // The whole range relative to the median: 1.0, 1.1 and 1.2 s give 0.2 / 1.1, about 18%.
          double spread = (*hi - *lo) / m.median();
          spreads.push_back(spread);
          if (spread > worst_spread) {
            worst_spread = spread;
            worst = std::string(kEngines[e].title) + " " + workload_of(w).title + " at N = " +
                    format_count(n);
          }
        }
    // With no measurement that qualifies the line is dropped; the index below needs at least one
    // element.
    if (spreads.empty()) return;
    std::sort(spreads.begin(), spreads.end());
    char text[256];
    // The typical figure is the middle element of the sorted list, or the upper of the two middle
    // ones: with four spreads it is the third.
    std::snprintf(text, sizeof text,
                  "- Spread of the repetitions ((max − min) / median) from N = 10,000 up: "
                  "%.0f%% for the median measurement, %.0f%% at worst (%s).\n",
                  100 * spreads[spreads.size() / 2], 100 * worst_spread, worst.c_str());
    md << text;
  }

  // What one operation of each workload is: "build, an object created with
  // its 4 attributes; ...", workloads of the same operation in one item.
  std::string operations_in_words() const {
    std::string text;
    std::span<const workload> all = workloads();
    for (size_t i = 0; i < all.size(); ++i) {
      // Compares the text, not the pointers. Only neighbours are joined, so workloads that share
      // an operation must be adjacent in the table to be named together.
      bool same_as_next =
          i + 1 < all.size() && std::string_view(all[i].operation) == all[i + 1].operation;
      text += all[i].title;
      // Two titles A and B with the same operation come out as "A and B, operation; ": the
      // operation is written once, after the last of the group.
      if (same_as_next) {
        text += " and ";
        continue;
      }
      std::string operation = all[i].operation;
      // The table's descriptions hold placeholders, so the sentence follows the K of this run and
      // the limit on random operations.
      replace(operation, "{k}", std::to_string(config_.k));
      replace(operation, "{random}", std::to_string(kMaxRandomOps));
      text += ", " + operation + (i + 1 < all.size() ? "; " : "");
    }
    return text;
  }

  static void replace(std::string& text, std::string_view what, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement that contains the placeholder
    // is not expanded again. `what` must not be empty, as an empty string is found at every
    // position.
    size_t at = text.find(what);
    while (at != std::string::npos) {
      text.replace(at, what.size(), with);
      at = text.find(what, at + with.size());
    }
  }

  // --- Rows and cells -------------------------------------------------------

  // A row for each workload and engine that were asked for and go together,
  // workload-major: the workload, the engine, cell(n, e, w) for every N, and
  // when a last column is named, last(e, w).
  template <typename Cell>
  markdown_table engine_table(Cell cell, const char* last_name = nullptr,
                              std::function<std::string(engine_id, workload_id)> last = {}) const {
    markdown_table table;
    table.column("workload", kLeft).column("engine", kLeft).size_columns(config_.sizes);
    if (last_name) table.column(last_name, kRight);
    for (workload_id w : config_.workloads)
      for (int i = 0; i < kEngineCount; ++i) {
        engine_id e = engine_id(i);
        // Rows appear only for engines that were selected and that runs() accepts for this
        // workload.
        if (!config_.has_engine(e) || !runs(e, w)) continue;
        std::vector<std::string> cells{workload_of(w).title, kEngines[e].title};
        for (uint32_t n : config_.sizes) cells.push_back(cell(n, e, w));
        // `last` is empty by default and may be called only when its column is named.
        if (last_name) cells.push_back(last(e, w));
        table.row(std::move(cells));
      }
    return table;
  }

  // A goal's row: its name and target, at each N the figure marked ✓ or ✗
  // ("—" where `figure(n)` has none), then the verdict.
  template <typename Figure>
  std::vector<std::string> goal_row(std::string name, std::string target, Figure figure) const {
    std::vector<std::string> cells{std::move(name), std::move(target)};
    std::vector<uint32_t> failed;
    size_t measured = 0;
    for (uint32_t n : config_.sizes) {
      std::optional<goal_figure> f = figure(n);
      if (!f) {
        // A size without a figure is not counted as measured, so it neither helps nor harms the
        // verdict.
        cells.push_back("—");
        continue;
      }
      ++measured;
      // The failed sizes are kept by value, since the verdict names them.
      if (!f->met) failed.push_back(n);
      cells.push_back(f->text + (f->met ? " ✓" : " ✗"));
    }
    cells.push_back(verdict(measured, failed));
    return cells;
  }

  // A goal's figure from the index memory of each N, where it was measured.
  std::function<std::optional<goal_figure>(uint32_t n)> memory_goal(
      std::function<goal_figure(const memory_figures&)> figure) const {
    // `figure` is captured by copy because the returned function outlives this call; it also uses
    // the writer through `this`, so it must not outlive the writer.
    return [this, figure](uint32_t n) -> std::optional<goal_figure> {
      auto mem = results_.memory.find(n);
      if (mem == results_.memory.end() || !mem->second.ok) return std::nullopt;
      return figure(mem->second);
    };
  }

  static std::string verdict(size_t measured, const std::vector<uint32_t>& failed) {
    // Has to come first: with nothing measured the list of failures is empty as well, and the goal
    // would read as met.
    if (measured == 0) return "not measured";
    if (failed.empty()) return "met";
    if (failed.size() == measured) return "not met at any N";
    // If only 1,000 and 10,000 fail among four measured sizes, the text is "not met (N = 1,000,
    // 10,000)".
    std::string text = "not met (N =";
    for (size_t i = 0; i < failed.size(); ++i)
      text += (i ? ", " : " ") + format_count(failed[i]);
    return text + ")";
  }

  // The median time, or the reason why there is none. cell_per_op falls back on this, so the
  // reasons read the same in the tables of seconds and of microseconds.
  std::string cell_seconds(uint32_t n, engine_id e, workload_id w) const {
    const measurement* m = results_.find(n, e, w);
    if (!m || m->status == run_status::not_run || m->status == run_status::unsupported)
      return "—";
    if (m->status == run_status::timeout) return "> " + format_seconds(config_.timeout);
    // The start of the message selects the footnote: "timed out" means the time limit at a smaller
    // N (¹), and other texts mean a build that gave no file (²). The wording of that message
    // therefore matters here.
    if (m->status == run_status::skipped)
      return m->message.rfind("timed out", 0) == 0 ? "not run¹" : "not run²";
    if (m->status == run_status::error) return "failed";
    return format_seconds(m->median());
  }

  // The median time per operation in microseconds followed by `unit`, or why
  // there is none.
  std::string cell_per_op(uint32_t n, engine_id e, workload_id w, const char* unit) const {
    double v = per_op(n, e, w);
    // The reason from cell_seconds is returned without the unit.
    return std::isnan(v) ? cell_seconds(n, e, w) : format_micro(v) + unit;
  }

  std::string cell_calls(uint32_t n, engine_id e, workload_id w) const {
    const measurement* m = results_.find(n, e, w);
    // A missing measurement and one that did not finish both become NaN and then a dash; the
    // reason is left to the other tables.
    double c = m && m->status == run_status::ok ? m->median_calls() : NAN;
    char cell[32];
    if (std::isnan(c))
      std::snprintf(cell, sizeof cell, "–");
    else
      std::snprintf(cell, sizeof cell, "%.4g",
                    c / double(workload_of(w).operations(config_.plan_for(n))));
    return cell;
  }

  // A lower bound is written with "> " in front, as the note under the size tables explains.
  static std::string cell_ratio(const engine_ratio& r) {
    if (std::isnan(r.value)) return "—";
    return (r.lower_bound ? "> " : "") + format_ratio(r.value);
  }

  engine_ratio ratio_to(uint32_t n, workload_id w, engine_id other) const {
    engine_ratio r;
    const measurement* x = results_.find(n, kXferdb, w);
    const measurement* o = results_.find(n, other, w);
    // Without a finished run of the other engine there is nothing to divide by, and the ratio
    // stays NaN. It also stays NaN when xferdb failed or was not run.
    if (!x || !o || o->status != run_status::ok) return r;
    if (x->status == run_status::ok) {
      // Repetition r of every engine ran in the same round, seconds apart, so
      // the ratio of each round is taken before the median: a change of the
      // machine's load between rounds then cancels out.
      std::vector<double> rounds;
      // Engines may have different numbers of repetitions; those beyond the shorter list have no
      // partner and are ignored.
      for (size_t i = 0; i < std::min(x->seconds.size(), o->seconds.size()); ++i)
        rounds.push_back(x->seconds[i] / o->seconds[i]);
      std::sort(rounds.begin(), rounds.end());
      size_t m = rounds.size() / 2;
      // The round ratios 0.8, 0.9 and 1.3 give 0.9; with an even count the two middle ones are
      // averaged.
      r.value = rounds.size() % 2 ? rounds[m] : (rounds[m - 1] + rounds[m]) / 2;
    } else if (x->status == run_status::timeout || x->status == run_status::skipped) {
      // The time limit stands in for xferdb's unknown time: with a limit of 120 s and a peer at 2
      // s the ratio is "> 60". A skipped run is treated in the same way as one that was stopped.
      r.value = config_.timeout / o->median();
      r.lower_bound = true;
    }
    return r;
  }

  // Seconds per operation; callers scale to microseconds. NaN covers every case without a
  // successful measurement.
  double per_op(uint32_t n, engine_id e, workload_id w) const {
    const measurement* m = results_.find(n, e, w);
    if (!m || m->status != run_status::ok) return NAN;
    return m->median() / workload_of(w).operations(config_.plan_for(n));
  }

  // max/min of the time per operation over the measured N from 10,000 up.
  bool flatness(engine_id e, workload_id w, double& value, bool& complete) const {
    // Starting values that the first measured size replaces on both sides.
    double lo = INFINITY, hi = 0;
    int count = 0;
    complete = true;
    for (uint32_t n : config_.sizes) {
      // Sizes outside the range are passed over without making the result incomplete; only a
      // missing time inside it does that.
      if (n < 10000 || n > 1000000) continue;
      double v = per_op(n, e, w);
      if (std::isnan(v)) {
        complete = false;
        continue;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      ++count;
    }
    // Flatness needs two sizes to compare. `value` is set only when true is returned, while
    // `complete` is set in either case.
    if (count < 2) return false;
    // Times of 2.0, 2.4 and 2.2 give 2.4 / 2.0 = 1.2.
    value = hi / lo;
    return true;
  }
  std::string flatness_cell(engine_id e, workload_id w) const {
    double value;
    bool complete;
    if (!flatness(e, w, value, complete)) return "—";
    // "(part)" marks a ratio that leaves out at least one size in the range.
    return format_ratio(value) + (complete ? "" : " (part)");
  }
  std::string flatness_verdict(workload_id w) const {
    double value;
    bool complete;
    if (!flatness(kXferdb, w, value, complete)) {
      // With too few times to compare, the last size in the options decides: if xferdb was stopped
      // or skipped there, the goal counts as missed, otherwise as not measured.
      const measurement* m = results_.find(config_.sizes.back(), kXferdb, w);
      if (m && (m->status == run_status::timeout || m->status == run_status::skipped))
        return "not met (timeout)";
      return "not measured";
    }
    // A flat curve over smaller sizes alone does not prove the goal up to 1,000,000, so the
    // verdict then names the last size that was run.
    bool reached_1e6 = std::find(config_.sizes.begin(), config_.sizes.end(), 1000000u) !=
                       config_.sizes.end();
    std::string text = format_ratio(value) + (value <= 1.5 ? " met" : " not met");
    // Missing times take precedence: the note on the reached size appears only if every size in
    // the range has a time.
    if (!complete) text += " (some sizes timed out)";
    else if (!reached_1e6) text += " (N ≤ " + format_count(config_.sizes.back()) + " only)";
    return text;
  }

  const options& config_;
  const bench_results& results_;
};

}  // namespace

void write_outputs(const options& config, const bench_results& results) {
  // The streams below do not create folders, so the output folder, with its parents, has to exist
  // before they open.
  fs::create_directories(config.out);
  {
    // Each stream has a scope of its own, so its file is flushed and closed before the next one
    // starts and before the final message names it.
    std::ofstream tsv(config.out + "/results.tsv");
    // The rows were gathered as text while the benchmark ran; only the heading is added here, and
    // its columns must match those rows.
    tsv << "# N\tengine\tworkload\trepetition\tseconds\tstatus\n" << results.tsv.str();
  }
  // One writer serves both files, so their figures come from the same results.
  report_writer writer(config, results);
  {
    std::ofstream data(config.out + "/performance.dat");
    writer.write_data(data);
  }
  {
    std::ofstream md(config.out + "/report.md");
    writer.write_report(md);
  }
  std::printf("\nwrote %s/results.tsv, performance.dat, report.md (%.0f s in all)\n",
              config.out.c_str(), results.elapsed);
}

}  // namespace xferdb_bench
