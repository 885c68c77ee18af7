// SPDX-License-Identifier: MIT
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "xferdb/result_names.h"
#include "xferdb/xferdb.h"

namespace xferdb_tool {
namespace {

// Shared plumbing for the subcommands: messages go to stderr behind the prefix held in g_command,
// arguments are parsed into one struct, and questions to the file system go through error_code
// overloads, so a failed query becomes a plain return value. set_command_name changes the prefix
// only for messages printed after it, so it has to run before the first one that should carry the
// command's name. parse_arguments prints its own usage errors through error_message and leaves the
// choice of exit code to the caller.
std::string g_command = "xferdb";

}  // namespace

std::string result_name(uint32_t code) {
  // "0x", eight digits and the terminator take 11 bytes, so no 32-bit code is cut short.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  if (const char* name = odb::odb_result_name(code)) return std::string(name) + " (" + hex + ")";
  return std::string("result ") + hex;
}

void set_command_name(const std::string& name) { g_command = "xferdb " + name; }

void error_message(const std::string& text) {
  // stdout is buffered and stderr usually is not; without the flush, a message could appear before
  // output printed earlier.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", g_command.c_str(), text.c_str());
}

void warning_message(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: warning: %s\n", g_command.c_str(), text.c_str());
}

std::string last_system_error() {
  // errno keeps its value until something sets it, so a caller that needs the reason of one
  // particular call clears it first, as run_load does before fopen.
  const int e = errno;
  return e != 0 ? std::string(std::strerror(e)) : std::string("unknown reason");
}

bool parse_u32(const std::string& text, uint32_t& value) {
  // Ten digits reach at most 9999999999, which fits 64 bits, so the loop cannot overflow and one
  // range check after it is enough: 4294967296 passes here and fails there. Leading zeros count
  // towards the ten. value is left untouched on failure.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool parse_arguments(int argc, char** argv, int first, const option_set& allowed,
                     arguments& out) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" is too short to be an option and becomes positional, which is how load is told to
    // read stdin.
    if (options_done || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--quiet" || a == "-q") {
      out.quiet = true;
    } else if (allowed.force && (a == "--force" || a == "-f")) {
      out.force = true;
    } else if (allowed.text && a == "--text") {
      out.text = true;
    } else if (allowed.hex && a == "--hex") {
      out.hex = true;
    } else if (allowed.json && a == "--json") {
      out.json = true;
    } else if (allowed.create && a == "--create") {
      out.create = true;
    } else if (allowed.from && (a == "--from" || a.rfind("--from=", 0) == 0)) {
      if (a == "--from") {
        if (i + 1 >= argc) {
          error_message("--from needs a PATH, or - for stdin (try --help)");
          return false;
        }
        // The next argument is taken whatever it looks like, so "--from -" works.
        out.from = argv[++i];
      } else {
        out.from = a.substr(7);
      }
      out.has_from = true;
    } else if (allowed.type && (a == "--type" || a.rfind("--type=", 0) == 0)) {
      std::string value;
      if (a == "--type") {
        if (i + 1 >= argc) {
          error_message("--type needs a type number (try --help)");
          return false;
        }
        value = argv[++i];
      } else {
        value = a.substr(7);
      }
      if (!parse_u32(value, out.type)) {
        error_message("--type takes a decimal number from 0 to 4294967295, not '" + value + "'");
        return false;
      }
      out.has_type = true;
    } else {
      error_message("unknown option '" + a + "' (try --help)");
      return false;
    }
  }
  return true;
}

std::string count_of(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string not_regular_file(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(fs::path(path), ec);
  // status follows symbolic links, so a link to a regular file passes. A path that cannot be
  // queried also gives an empty string.
  if (ec || !fs::exists(status) || fs::is_regular_file(status)) return std::string();
  const char* kind = fs::is_directory(status)       ? "a directory"
                     : fs::is_fifo(status)          ? "a FIFO"
                     : fs::is_character_file(status) ? "a character device"
                     : fs::is_block_file(status)    ? "a block device"
                     : fs::is_socket(status)        ? "a socket"
                                                    : "a special file";
  return std::string("not a regular file (") + kind + ")";
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(std::filesystem::path(a),
                                                std::filesystem::path(b), ec);
  // The comparison is by file identity, not spelling, so two links to one file match; a path that
  // cannot be queried counts as different.
  return !ec && same;
}

bool remove_path(const std::string& path) {
  std::error_code ec;
  return std::filesystem::remove(std::filesystem::path(path), ec);
}

bool sync_written_file(std::FILE* file, const std::string& path) {
  // fsync covers only what has reached the system, so the stream's own buffer has to be emptied
  // first.
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  (void)path;
  return _commit(_fileno(file)) == 0;  // FlushFileBuffers; NTFS keeps the name itself
#else
  if (fsync(fileno(file)) != 0) return false;
  const std::size_t slash = path.rfind('/');
  // "out.db" gives ".", "/out.db" gives "/", and "a/out.db" gives "a".
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // a folder this process cannot read: nothing it can sync
  // EINVAL means that this kind of descriptor does not support syncing, which is not counted as a
  // failed write. errno is tested before close can change it.
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return synced;
#endif
}

}  // namespace xferdb_tool
