// SPDX-License-Identifier: MIT
#include "bench/xferdb_bench/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace xferdb_bench {
namespace {

// Empty parts are dropped: "1000,,2000," gives 1000 and 2000, and "," gives an empty list.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// The keys of the table's entries, comma-separated.
template <typename Table>
std::string keys_of(const Table& table) {
  std::string keys;
  for (const auto& entry : table) {
    if (!keys.empty()) keys += ',';
    keys += entry.key;
  }
  return keys;
}

// Code 0 prints to stdout, as for --help, and other codes to stderr. The engine and workload names
// come from their tables, so a new entry shows up here by itself.
[[noreturn]] void usage_and_exit(int code) {
  std::fprintf(code ? stderr : stdout,
               "usage: xferdb_bench [--quick] [--sizes N,N,...] [--attributes K] [--value-size S]\n"
               "                    [--timeout SECONDS] [--min-reps R] [--max-reps R]\n"
               "                    [--min-total SECONDS] [--engines %s]\n"
               "                    [--workloads %s]\n"
               "                    [--scratch DIR] [--out DIR] [--commit TEXT] [--date TEXT]\n",
               keys_of(kEngines).c_str(), keys_of(workloads()).c_str());
  std::exit(code);
}

// An engine's id is its index in kEngines, so the table's order and the enum must agree.
engine_id engine_of_key(const std::string& key) {
  for (int e = 0; e < kEngineCount; ++e)
    if (key == kEngines[e].key) return engine_id(e);
  std::fprintf(stderr, "xferdb_bench: unknown engine '%s'\n", key.c_str());
  usage_and_exit(2);
}

workload_id workload_of_key(const std::string& key) {
  workload_id w = find_workload(key);
  // An id at or past the table's size stands for an unknown key.
  if (w < workloads().size()) return w;
  std::fprintf(stderr, "xferdb_bench: unknown workload '%s'\n", key.c_str());
  usage_and_exit(2);
}

}  // namespace

bool options::has_engine(engine_id e) const {
  return std::find(engines.begin(), engines.end(), e) != engines.end();
}

// Defaults are filled in first, arguments then replace them, and the checks that involve several
// options run after the loop, so the order of the arguments does not matter to them.
options parse_options(int argc, char** argv) {
  options config;
  for (int e = 0; e < kEngineCount; ++e) config.engines.push_back(engine_id(e));
  for (workload_id w = 0; w < workloads().size(); ++w) config.workloads.push_back(w);
  bool sizes_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advancing i here makes the loop skip the value: for "--out dir" at i = 1 it returns argv[2]
    // and leaves i at 2. It must therefore be called once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "xferdb_bench: %s needs a value\n", arg.c_str());
        usage_and_exit(2);
      }
      return argv[++i];
    };
    if (arg == "--quick") {
      config.quick = true;
    } else if (arg == "--sizes") {
      config.sizes.clear();
      // Parsing as a double lets sizes be written as 1e6 as well as 1000000.
      for (const std::string& p : split(value(), ','))
        config.sizes.push_back(static_cast<uint32_t>(std::stod(p)));
      sizes_given = true;
    } else if (arg == "--attributes") {
      config.k = static_cast<uint32_t>(std::stoul(value()));
    } else if (arg == "--value-size") {
      config.s = static_cast<uint32_t>(std::stoul(value()));
    } else if (arg == "--timeout") {
      config.timeout = std::stod(value());
    } else if (arg == "--min-reps") {
      config.min_reps = std::stoi(value());
    } else if (arg == "--max-reps") {
      config.max_reps = std::stoi(value());
    } else if (arg == "--min-total") {
      config.min_total = std::stod(value());
    } else if (arg == "--engines") {
      config.engines.clear();
      for (const std::string& p : split(value(), ',')) config.engines.push_back(engine_of_key(p));
      // Back in table order, whatever order the command line used.
      std::sort(config.engines.begin(), config.engines.end());
    } else if (arg == "--workloads") {
      config.workloads.clear();
      for (const std::string& p : split(value(), ','))
        config.workloads.push_back(workload_of_key(p));
      std::sort(config.workloads.begin(), config.workloads.end());
    } else if (arg == "--scratch") {
      config.scratch = value();
    } else if (arg == "--out") {
      config.out = value();
    } else if (arg == "--commit") {
      config.commit = value();
    } else if (arg == "--date") {
      config.date = value();
    } else if (arg == "-h" || arg == "--help") {
      usage_and_exit(0);
    } else {
      std::fprintf(stderr, "xferdb_bench: unknown argument '%s'\n", arg.c_str());
      usage_and_exit(2);
    }
  }
  // Decided after the loop, so explicit sizes win over --quick on either side of it.
  if (config.quick && !sizes_given) config.sizes = {1000, 10000, 100000};
  // A value needs 8 bytes for its code and size. The upper limit of 2048 keeps a doubled value
  // within 4096 bytes, the size of the buffer that the scans copy into.
  if (config.sizes.empty() || config.k < 1 || config.s < 8 || config.s > 2048 ||
      config.min_reps < 1 || config.max_reps < config.min_reps)
    usage_and_exit(2);
  for (uint32_t n : config.sizes)
    if (n < 2) usage_and_exit(2);
  // Without --date the local calendar day is used, in the form YYYY-MM-DD.
  if (config.date.empty()) {
    char text[32];
    std::time_t t = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d", std::localtime(&t));
    config.date = text;
  }
  return config;
}

}  // namespace xferdb_bench
