// SPDX-License-Identifier: MIT
// Peak memory of an open handle per record, on whichever build this program is
// compiled for (the 64-bit Linux build, or the 32-bit Windows build run under
// Wine).
//
// For each shape (records per object: the object's own record and K
// attributes of 8 bytes) and each record count, the program writes a file of
// one object type directly (bench/generated_file.h). A fresh child process
// (this program again, with --child) then opens it read-only, walks every
// object (ODB_obj_enum, and for each object a context and
// ODB_obj_attribute_enum), closes, checks that it found every record, and
// reports the high-water mark of its resident memory through all of it: VmHWM
// of /proc/self/status on Linux, the peak working set of GetProcessMemoryInfo
// on Windows (under Wine, the peak resident memory of the Wine process). The
// high-water mark belongs to the memory image that exec made, so the parent's
// pages at the fork do not count (the ru_maxrss of wait4 would keep them).
//
// Per record, beyond the file bytes held: (peak - the peak of a child that
// opens and walks an empty database - the bytes of the file that each handle
// holds, min(file length, ODB_FILE_BYTES_HELD_MAX) in whole pages) / records.
// The empty database's child carries every fixed cost: the process, the
// library, a handle's buffers. Small files are opened by several handles at
// once in one child (and the empty database by as many), so that each child
// holds about --records-per-child records and page granularity and the
// fixed costs do not decide the figure.
//
// The steady heap after the open (bench/heap_in_use.h, as xferdb_index_memory
// counts it) is reported beside it, and the plain list (one heap block per
// record: the header copy, two file offsets, the link) is measured by a child
// in the same way.
//
//   xferdb_peak_memory [--shapes K1,K2,...] [--records R,R,...]
//                      [--max-records R] [--scratch DIR] [--rounds N]
//                      [--records-per-child R] [--plain-list R] [--label TEXT]
//                      [--child-command "PROGRAM ARG..." [--windows-paths]]
//   xferdb_peak_memory --write FILE [--shapes K] [--records R]
//
// --shapes  records per object, 1 to 5 (default 1,2,3,4,5)
// --records record counts (default 1e3,1e4,1e5,1e6,1e7,4e7); a shape of k
//           records per object gets R / k objects, rounded
// --max-records  leave out the record counts above R
// --rounds  children per measurement, the median taken (default 3 up to
//           2·10^6 records in a child, 1 above)
// --records-per-child  default 10^6
// --plain-list  entries of the plain list's child (default 4·10^6; 0: none)
// --child-command  start each child with this command (words without spaces)
//           instead of this program, e.g. scripts/wine-run with the Windows
//           build; --windows-paths gives it the paths as Z:\... names
// --label   the first column's text (default: the child's pointer bits)
// --write   only write the file of the first shape and record count, and keep it
//
// A child alone: --child --report FILE [--file DB --handles N]
// [--plain-list-child R] [--touch-child BYTES]; --touch-child allocates,
// writes and frees that many bytes first, to check that the peak it reports
// is the high-water mark.
//
// Prints one Markdown table row per file. A file the library cannot open or
// walk is reported with its result code, and the larger files of that shape
// are still tried.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "bench/generated_file.h"
#include "bench/heap_in_use.h"
#include "bench/plain_list.h"
#include "xferdb/result_names.h"
#include "xferdb/xferdb.h"

namespace {

using xferdb_bench::heap_in_use;
using xferdb_bench::held_in_use;
using xferdb_bench::plain_entry;
using xferdb_bench::make_plain_list;
using xferdb_bench::free_plain_list;

constexpr uint32_t kObjectType = xferdb_bench::kGeneratedType;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "xferdb_peak_memory: %s\n", what.c_str());
  std::exit(1);
}

std::string code_text(uint32_t code) {
  if (const char* name = odb::odb_result_name(code)) return name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

void write_file(const std::string& path, uint64_t objects, uint32_t attributes) {
  const std::string error = xferdb_bench::write_generated_file(path, objects, attributes);
  if (!error.empty()) fail(error);
}

// ------------------------------------------------------- the child's figures

// The high-water mark of this process's resident memory, in bytes.
std::size_t peak_resident() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    fail("GetProcessMemoryInfo failed");
  return counters.PeakWorkingSetSize;
#else
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) fail("cannot read /proc/self/status");
  char line[256];
  unsigned long long kib = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) {
      found = true;
      break;
    }
  }
  std::fclose(status);
  if (!found) fail("no VmHWM in /proc/self/status");
  return static_cast<std::size_t>(kib * 1024);
#endif
}

uint64_t file_bytes_held(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot open " + path);
#ifdef _WIN32
  _fseeki64(f, 0, SEEK_END);
  const long long length = _ftelli64(f);
#else
  fseeko(f, 0, SEEK_END);
  const long long length = ftello(f);
#endif
  std::fclose(f);
  if (length < 0) fail("cannot tell the length of " + path);
  return std::min<uint64_t>(static_cast<uint64_t>(length), ODB_FILE_BYTES_HELD_MAX);
}

// True when this program's own PE header marks it large-address aware (it
// may then use more than 2 GB of a 32-bit address space). Always false off
// Windows.
bool large_address_aware() {
#ifdef _WIN32
  const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return (nt->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0;
#else
  return false;
#endif
}

struct child_report {
  uint32_t code = ODB_OK;     // the first call that failed, else ODB_OK
  uint64_t peak = 0;          // resident high-water mark
  uint64_t heap = 0;          // heap in use after the opens, less what was before
  uint64_t held = 0;          // bytes of the file held per handle
  uint64_t objects = 0;       // objects walked, all handles together
  uint64_t attributes = 0;    // attributes walked, all handles together
  // What the child's build is: pointer bits, ODB_FILE_BYTES_HELD_MAX, whether
  // the program is large-address aware, the plain list entry's size.
  uint64_t bits = 0;
  uint64_t held_max = 0;
  uint64_t large_address_aware = 0;
  uint64_t plain_entry_size = 0;
};

void write_report(const std::string& path, const child_report& r) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) fail("cannot write the report " + path);
  std::fprintf(f, "%u %llu %llu %llu %llu %llu %llu %llu %llu %llu\n",
               static_cast<unsigned>(r.code), static_cast<unsigned long long>(r.peak),
               static_cast<unsigned long long>(r.heap), static_cast<unsigned long long>(r.held),
               static_cast<unsigned long long>(r.objects),
               static_cast<unsigned long long>(r.attributes),
               static_cast<unsigned long long>(r.bits), static_cast<unsigned long long>(r.held_max),
               static_cast<unsigned long long>(r.large_address_aware),
               static_cast<unsigned long long>(r.plain_entry_size));
  std::fclose(f);
}

bool read_report(const std::string& path, child_report& r) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  unsigned code = 0;
  unsigned long long v[9] = {};
  const int read = std::fscanf(f, "%u %llu %llu %llu %llu %llu %llu %llu %llu %llu", &code, &v[0],
                               &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
  std::fclose(f);
  if (read != 10) return false;
  r = {code, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
  return true;
}

// The child: opens path `handles` times read-only, walks every object of each
// handle with its attributes, closes them all (the first failing call ends
// it); or builds a plain list of plain_records entries; then writes its
// report. With touch_bytes it first allocates, writes and frees that many.
int run_child(const std::string& path, uint32_t handles, uint64_t plain_records,
              uint64_t touch_bytes, const std::string& report_path) {
  child_report report;
  report.bits = sizeof(void*) * 8;
  report.held_max = ODB_FILE_BYTES_HELD_MAX;
  report.large_address_aware = large_address_aware() ? 1 : 0;
  report.plain_entry_size = sizeof(plain_entry);
  if (touch_bytes != 0) {
    // A known allocation, written and given back before the report: the
    // check that the peak reported is the high-water mark.
    // (Through a volatile pointer, so that the compiler keeps the block.)
    static void* volatile block;
    block = std::malloc(static_cast<std::size_t>(touch_bytes));
    if (block == nullptr) fail("out of memory");
    std::memset(block, 1, static_cast<std::size_t>(touch_bytes));
    std::free(block);
  }
#ifndef _WIN32
  // Many handles, one descriptor each.
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
  if (plain_records != 0) {
    plain_entry* head = make_plain_list(plain_records);
    report.peak = peak_resident();
    free_plain_list(head);
    write_report(report_path, report);
    return 0;
  }
  if (!path.empty()) {
    report.held = file_bytes_held(path);
    std::vector<odb_database*> databases;
    databases.reserve(handles);
    heap_in_use();  // once before: what the count itself allocates is then in place
    const std::size_t before = heap_in_use();
    auto failed = [&](uint32_t code) {
      if (code != ODB_OK && report.code == ODB_OK) report.code = code;
      return report.code != ODB_OK;
    };
    for (uint32_t h = 0; h < handles; ++h) {
      odb_database* db = nullptr;
      int32_t level = 0;
      if (failed(ODB_init(ODB_INIT_READ_ONLY, path.c_str(), &level, &db, 0))) break;
      databases.push_back(db);
    }
    if (report.code == ODB_OK) {
      const std::size_t after = heap_in_use();
      const std::size_t held_pages = held_in_use(static_cast<std::size_t>(report.held)) * handles;
      report.heap = after > before + held_pages ? after - before - held_pages : 0;
    }
    for (odb_database* db : databases) {
      if (report.code != ODB_OK) break;
      void* cursor = nullptr;
      uint32_t id = 0;
      uint32_t code;
      while ((code = ODB_obj_enum(db, &cursor, kObjectType, &id)) == ODB_OK) {
        ++report.objects;
        odb_object_ctx* context = nullptr;
        if (failed(ODB_obj_create_ctx(db, kObjectType, id, 0, &context))) break;
        uint32_t attribute = 0, size = 0;
        uint32_t walk;
        while ((walk = ODB_obj_attribute_enum(context, &attribute, &size)) == ODB_OK)
          ++report.attributes;
        const uint32_t closed = ODB_obj_close_ctx(context);
        if (walk != ODB_E_NO_MORE && failed(walk)) break;
        if (failed(closed)) break;
      }
      if (code != ODB_E_NO_MORE) failed(code);
    }
    for (odb_database* db : databases) {
      const uint32_t closed = ODB_close(db);
      failed(closed);
    }
  }
  report.peak = peak_resident();
  write_report(report_path, report);
  return 0;
}

// -------------------------------------------------------------- the parent

std::string self_path() {
#ifdef _WIN32
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) fail("cannot find this program's path");
  return std::string(path, n);
#else
  return "/proc/self/exe";
#endif
}

// How children are started: this program again by default; on Linux, any
// command instead (--child-command, such as scripts/wine-run with the
// Windows build), its paths written for Windows (Z: and backslashes) with
// --windows-paths.
struct child_launcher {
  std::vector<std::string> command;
  bool windows_paths = false;

  std::string path(const std::string& unix_path) const {
    if (!windows_paths) return unix_path;
    std::string windows = "Z:" + unix_path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
  }
};

// Runs a child with the given arguments and reads its report.
bool spawn_child(const child_launcher& launcher, const std::vector<std::string>& args,
                 const std::string& report_path, child_report& report) {
  std::remove(report_path.c_str());
  std::vector<std::string> all = launcher.command;
  if (all.empty()) all.push_back(self_path());
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--report");
  all.push_back(launcher.path(report_path));
#ifdef _WIN32
  // The C runtime joins the arguments with spaces: none holds one, or it is
  // quoted.
  std::vector<std::string> quoted;
  for (const std::string& a : all)
    quoted.push_back(a.find(' ') == std::string::npos ? a : "\"" + a + "\"");
  std::vector<const char*> qargv;
  for (const std::string& a : quoted) qargv.push_back(a.c_str());
  qargv.push_back(nullptr);
  const intptr_t status = _spawnv(_P_WAIT, all[0].c_str(), qargv.data());
  if (status != 0) {
    std::fprintf(stderr, "xferdb_peak_memory: the child ended with %d\n", static_cast<int>(status));
    return false;
  }
#else
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) fail("waitpid failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "xferdb_peak_memory: the child ended with status %d\n", status);
    return false;
  }
#endif
  return read_report(report_path, report);
}

std::vector<uint64_t> parse_list(const std::string& list) {
  std::vector<uint64_t> values;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = list.find(',', at);
    const std::string item = list.substr(at, comma - at);
    // 1e6 and 4e7 are accepted as well as digits.
    const double value = std::strtod(item.c_str(), nullptr);
    if (!(value >= 0) || value > 1e12) fail("not a count: " + item);
    values.push_back(static_cast<uint64_t>(value + 0.5));
    at = comma == std::string::npos ? list.size() : comma + 1;
  }
  return values;
}

std::string with_commas(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

uint64_t median(std::vector<uint64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct options {
  std::vector<uint64_t> shapes = {1, 2, 3, 4, 5};
  std::vector<uint64_t> records = {1000, 10000, 100000, 1000000, 10000000, 40000000};
  uint64_t max_records = UINT64_MAX;
  uint64_t records_per_child = 1000000;
  uint64_t plain_records = 4000000;
  int rounds = 0;  // 0: by size
  std::string scratch = ".";
  child_launcher launcher;
};

// The median figures of `rounds` children that open `path` with `handles`
// handles (an empty path: no handle), or that build a plain list of
// plain_records entries.
bool measure(const options& o, const std::string& path, uint32_t handles, uint64_t plain_records,
             int rounds, child_report& out) {
  std::vector<uint64_t> peaks, heaps;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::string> args = {"--child"};
    if (!path.empty()) {
      args.push_back("--file");
      args.push_back(o.launcher.path(path));
    }
    args.push_back("--handles");
    args.push_back(std::to_string(handles));
    args.push_back("--plain-list-child");
    args.push_back(std::to_string(plain_records));
    child_report report;
    // Once more when the child did not report: a Wine child can fail to
    // start while the previous child's wineserver shuts down.
    const std::string report_path = o.scratch + "/peak-memory-report.txt";
    if (!spawn_child(o.launcher, args, report_path, report) &&
        !spawn_child(o.launcher, args, report_path, report))
      return false;
    out = report;
    if (report.code != ODB_OK) return true;
    peaks.push_back(report.peak);
    heaps.push_back(report.heap);
  }
  out.peak = median(peaks);
  out.heap = median(heaps);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  bool child = false;
  std::string child_file, report_path, write_path, label;
  uint64_t child_handles = 1, child_plain = 0, child_touch = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--child") {
      child = true;
    } else if (arg == "--file" && has_value) {
      child_file = argv[++i];
    } else if (arg == "--handles" && has_value) {
      child_handles = parse_list(argv[++i]).at(0);
    } else if (arg == "--plain-list-child" && has_value) {
      child_plain = parse_list(argv[++i]).at(0);
    } else if (arg == "--write" && has_value) {
      write_path = argv[++i];
    } else if (arg == "--touch-child" && has_value) {
      child_touch = parse_list(argv[++i]).at(0);
    } else if (arg == "--report" && has_value) {
      report_path = argv[++i];
    } else if (arg == "--shapes" && has_value) {
      o.shapes = parse_list(argv[++i]);
    } else if (arg == "--records" && has_value) {
      o.records = parse_list(argv[++i]);
    } else if (arg == "--max-records" && has_value) {
      o.max_records = parse_list(argv[++i]).at(0);
    } else if (arg == "--records-per-child" && has_value) {
      o.records_per_child = std::max<uint64_t>(1, parse_list(argv[++i]).at(0));
    } else if (arg == "--plain-list" && has_value) {
      o.plain_records = parse_list(argv[++i]).at(0);
    } else if (arg == "--rounds" && has_value) {
      o.rounds = static_cast<int>(parse_list(argv[++i]).at(0));
    } else if (arg == "--scratch" && has_value) {
      o.scratch = argv[++i];
    } else if (arg == "--child-command" && has_value) {
      const std::string command = argv[++i];
      for (std::size_t at = 0; at < command.size();) {
        const std::size_t space = command.find(' ', at);
        const std::string word = command.substr(at, space - at);
        if (!word.empty()) o.launcher.command.push_back(word);
        at = space == std::string::npos ? command.size() : space + 1;
      }
    } else if (arg == "--windows-paths") {
      o.launcher.windows_paths = true;
    } else if (arg == "--label" && has_value) {
      label = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: xferdb_peak_memory [--shapes K,K,...] [--records R,R,...] "
                   "[--max-records R] [--scratch DIR] [--rounds N] [--records-per-child R] "
                   "[--plain-list R] [--child-command \"CMD ARG...\" [--windows-paths]] "
                   "[--label TEXT]\n       xferdb_peak_memory --write FILE [--shapes K] [--records R]\n");
      return 2;
    }
  }
  if (child) {
    if (report_path.empty()) fail("--child needs --report");
    return run_child(child_file, static_cast<uint32_t>(child_handles), child_plain, child_touch,
                     report_path);
  }
  for (const uint64_t shape : o.shapes)
    if (shape < 1 || shape > 5) fail("a shape is 1 to 5 records per object");
  if (!write_path.empty()) {
    // Only the file of the first shape and record count, kept.
    const uint64_t shape = o.shapes.at(0);
    write_file(write_path, std::max<uint64_t>(1, (o.records.at(0) + shape / 2) / shape),
               static_cast<uint32_t>(shape - 1));
    return 0;
  }

  const std::string empty_path = o.scratch + "/peak-memory-empty.xdb";
  write_file(empty_path, 0, 0);

  // A child that does nothing: what build the children are. The plain list is
  // measured as the handles are: a child that builds it, less that one.
  child_report none;
  if (!measure(o, "", 0, 0, 3, none)) fail("the children cannot be started");
  const unsigned bits = static_cast<unsigned>(none.bits);
  // The plain list's bytes per record with the C heap's overhead, as the
  // goal states them.
  const double plain_bytes = bits == 64 ? 48.0 : 44.0;
  if (label.empty()) label = std::to_string(bits) + "-bit";
  double plain_measured = 0;
  if (o.plain_records != 0) {
    child_report list;
    if (!measure(o, "", 0, o.plain_records, 3, list)) fail("the plain list's children failed");
    plain_measured = (static_cast<double>(list.peak) - static_cast<double>(none.peak)) /
                     static_cast<double>(o.plain_records);
  }

  // Large-address awareness only means something to a 32-bit program.
  const char* awareness = bits != 32                        ? ""
                          : none.large_address_aware != 0 ? ", large-address aware"
                                                          : ", not large-address aware";
  std::printf("%s: the children are a %u-bit build%s, holding up to %llu MiB of a file "
              "(ODB_FILE_BYTES_HELD_MAX); a child without a handle peaks at %.1f MB",
              label.c_str(), bits, awareness,
              static_cast<unsigned long long>(none.held_max >> 20),
              static_cast<double>(none.peak) / 1e6);
  if (o.plain_records != 0)
    std::printf("; the plain list measured the same way takes %.1f bytes per record (%llu-byte "
                "entries, %s of them)",
                plain_measured, static_cast<unsigned long long>(none.plain_entry_size),
                with_commas(o.plain_records).c_str());
  std::printf(". The ratios are to %.0f bytes per record.\n\n", plain_bytes);
  std::printf("| build | records per object | objects | records | file (MB) | handles per child "
              "| peak (MB) | peak bytes/record beyond the held file | × plain list | heap after "
              "open, bytes/record | result |\n"
              "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|\n");
  std::fflush(stdout);

  std::map<uint32_t, child_report> baselines;  // by handles per child
  int status = 0;
  for (const uint64_t shape : o.shapes) {
    const uint32_t attributes = static_cast<uint32_t>(shape - 1);
    for (const uint64_t wanted : o.records) {
      if (wanted > o.max_records) continue;
      const uint64_t objects = std::max<uint64_t>(1, (wanted + shape / 2) / shape);
      const uint64_t records = objects * shape;
      const uint64_t length = xferdb_bench::generated_file_length(objects, attributes);
      const uint32_t handles = static_cast<uint32_t>(
          std::max<uint64_t>(1, o.records_per_child / records));
      const uint64_t in_child = records * handles;
      const int rounds = o.rounds > 0 ? o.rounds : (in_child <= 2000000 ? 3 : 1);

      auto base = baselines.find(handles);
      if (base == baselines.end()) {
        child_report empty;
        if (!measure(o, empty_path, handles, 0, 3, empty) || empty.code != ODB_OK)
          fail("the empty database's child failed");
        base = baselines.emplace(handles, empty).first;
      }

      const std::string path = o.scratch + "/peak-memory.xdb";
      write_file(path, objects, attributes);
      child_report got;
      const bool ran = measure(o, path, handles, 0, rounds, got);
      std::remove(path.c_str());

      std::printf("| %s | %llu | %s | %s | %.1f | %u | ", label.c_str(),
                  static_cast<unsigned long long>(shape), with_commas(objects).c_str(),
                  with_commas(records).c_str(), static_cast<double>(length) / 1e6, handles);
      if (!ran) {
        std::printf("— | — | — | — | the child failed |\n");
        status = 1;
      } else if (got.code != ODB_OK) {
        std::printf("— | — | — | — | %s |\n", code_text(got.code).c_str());
      } else if (got.objects != objects * handles || got.attributes != objects * attributes * handles) {
        std::printf("— | — | — | — | walked %llu objects and %llu attributes |\n",
                    static_cast<unsigned long long>(got.objects),
                    static_cast<unsigned long long>(got.attributes));
        status = 1;
      } else {
        // The held bytes are resident in whole pages, in blocks of their own.
        const double held_pages =
            static_cast<double>((got.held + 4095) / 4096 * 4096) * handles;
        const double beyond = (static_cast<double>(got.peak) - static_cast<double>(base->second.peak) -
                               held_pages) /
                              static_cast<double>(in_child);
        const double heap = (static_cast<double>(got.heap) - static_cast<double>(base->second.heap)) /
                            static_cast<double>(in_child);
        std::printf("%.1f | %.1f | %.2f | %.1f | ok |\n", static_cast<double>(got.peak) / 1e6, beyond,
                    beyond / plain_bytes, heap);
      }
      std::fflush(stdout);
    }
  }
  std::remove(empty_path.c_str());
  std::remove((o.scratch + "/peak-memory-report.txt").c_str());
  return status;
}
