// SPDX-License-Identifier: MIT
// The scratch files of a fuzzer: one of each name per process, in memory
// where the system offers it (every input rewrites them, and a file system
// on a disk can make that wait for the disk), removed when the process ends
// normally, as a fuzzing run or a replay of the corpus does.
#ifndef XFERDB_TESTS_FUZZ_FUZZ_SCRATCH_H_
#define XFERDB_TESTS_FUZZ_FUZZ_SCRATCH_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fuzz_scratch {

inline std::vector<std::string>& made() {
  static std::vector<std::string> paths;
  return paths;
}

inline void remove_made() {
  for (const std::string& path : made()) std::remove(path.c_str());
}

// The path of this process's scratch file `what` of `fuzzer`.
inline std::string path(const char* fuzzer, const char* what) {
  static const std::string stem = [] {
    std::random_device rd;
    char text[32];
    std::snprintf(text, sizeof text, "%08x%08x", rd(), rd());
    return std::string(text);
  }();
  std::error_code ec;
  const std::filesystem::path shm("/dev/shm");
  const std::filesystem::path dir =
      std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  std::string path =
      (dir / ("xferdb-" + std::string(fuzzer) + "-fuzz-" + stem + "-" + what + ".xdb")).string();
  std::vector<std::string>& paths = made();
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    // The list is made before the handler is registered, so it is still
    // there when the handler runs at exit.
    if (paths.empty()) std::atexit(remove_made);
    paths.push_back(path);
  }
  return path;
}

}  // namespace fuzz_scratch

#endif  // XFERDB_TESTS_FUZZ_FUZZ_SCRATCH_H_
