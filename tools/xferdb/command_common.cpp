// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli.h"
#include "commands.h"
#include "progress.h"
#include "raw_file.h"

namespace xferdb_tool {

// The exact-count form passes the same number as both limits of the range form, so the two share
// one set of rules.
std::optional<int> parse_command(int argc, char** argv, int first, const option_set& allowed,
                                 const char* help, size_t positional_count,
                                 const char* wrong_count, arguments& args) {
  return parse_command(argc, argv, first, allowed, help, positional_count, positional_count,
                       wrong_count, args);
}

std::optional<int> parse_command(int argc, char** argv, int first, const option_set& allowed,
                                 const char* help, size_t fewest, size_t most,
                                 const char* wrong_count, arguments& args) {
  // The order matters: a bad option ends the command before help is looked at, and help comes
  // before the count, so --help works without the positional arguments a command otherwise
  // demands.
  if (!parse_arguments(argc, argv, first, allowed, args)) return kExitUsage;
  if (args.help) return show_help(help);
  if (args.positional.size() < fewest || args.positional.size() > most) {
    return usage_error(wrong_count);
  }
  return std::nullopt;
}

std::optional<int> number_argument(const std::string& text, const char* what, uint32_t& value) {
  if (parse_u32(text, value)) return std::nullopt;
  return usage_error(std::string(what) + " takes a decimal number from 0 to 4294967295, not '" +
                     text + "'");
}

// The parts are checked left to right and stop at the first refusal. Each test asks whether rc
// holds a code, not what the code is, so even a held 0 would end the command. On a refused id,
// type may already be written.
std::optional<int> object_arguments(const std::string& type_text, const std::string& id_text,
                                    uint32_t& type, uint32_t& id) {
  if (const auto rc = number_argument(type_text, "TYPE", type)) return rc;
  if (const auto rc = number_argument(id_text, "ID", id)) return rc;
  if (id == 0) {
    return usage_error("object id 0 cannot be reached apart from the other objects of its type");
  }
  return std::nullopt;
}

std::optional<int> attribute_argument(const std::string& text, uint32_t& attribute) {
  if (const auto rc = number_argument(text, "ATTR", attribute)) return rc;
  // ODB_ATTR_OBJECT is the 4294967295 of the message. number_argument lets both values through as
  // ordinary numbers, so they have to be refused here.
  if (attribute == 0 || attribute == ODB_ATTR_OBJECT) {
    return usage_error("attribute ids 0 and 4294967295 name no attribute");
  }
  return std::nullopt;
}

std::string object_name(uint32_t type, uint32_t id) {
  return "object (" + std::to_string(type) + ", " + std::to_string(id) + ")";
}

void binary_stdout() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}

void binary_stdin() {
#ifdef _WIN32
  // In text mode Windows would also take a Ctrl-Z byte for the end of the input.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
}

int open_raw_file(const std::string& path, raw_file& file) {
  std::string why;
  // The file is opened under its library_path form, while messages show the path as the user typed
  // it.
  if (!file.open(library_path(path), why)) {
    error_message(path + ": " + why);
    return kExitNotDatabase;
  }
  return kExitOk;
}

int open_input(const std::string& path, database& db, bool writable) {
  // The system's reason first: the library only says that the open failed.
  // What the file header shows decides the hint: salvage needs a header.
  bool salvageable = false;
  {
    // The probe lives only inside this block, so it is gone before the file is opened for writing
    // or by the library.
    raw_file probe;
    if (const int rc = open_raw_file(path, probe); rc != kExitOk) return rc;
    const header_info header = read_header(probe);
    // A header_past_end problem still counts as salvageable; any other header problem does not.
    salvageable = header.problem == header_problem::none ||
                  header.problem == header_problem::header_past_end;
  }
  if (writable) {
    errno = 0;
    // Mode r+b asks for write access without creating or truncating the file, so this trial leaves
    // the contents alone. Clearing errno first keeps an older error out of the message.
    std::FILE* f = std::fopen(library_path(path).c_str(), "r+b");
    if (f == nullptr) {
      error_message(path + ": cannot be written (" + last_system_error() + ")");
      return kExitOutput;
    }
    std::fclose(f);
  }
  const uint32_t rc = db.open(path, !writable);
  if (rc != ODB_OK) {
    error_message(open_failure(path, rc, salvageable));
    return kExitNotDatabase;
  }
  return kExitOk;
}

int check_output(const std::string& input, const std::string& output, bool force) {
  // This test comes before the one on force, so --force cannot turn the input into the output.
  // Either match is enough: the same file under two names, or two paths with one library_path
  // form.
  if (same_file(input, output) || library_path(input) == library_path(output)) {
    error_message(output + ": the output is the input file; it is never written to");
    return kExitOutput;
  }
  if (const std::string why = not_regular_file(library_path(output)); !why.empty()) {
    error_message(output + ": " + why);
    return kExitOutput;
  }
  // Only this refusal yields to force; the two above hold regardless.
  if (path_exists(output) && !force) {
    error_message(output + ": exists already (give --force to replace it)");
    return kExitOutput;
  }
  return kExitOk;
}

int open_accepted_file(const std::string& path, raw_file& file, header_info& header) {
  if (const int rc = open_raw_file(path, file); rc != kExitOk) return rc;
  header = read_header(file);
  if (header.problem != header_problem::none) {
    error_message(path + ": changed while it was read");
    return kExitNotDatabase;
  }
  return kExitOk;
}

namespace {

// Passes every step of a walk on to another visitor, and its position to a
// progress bar.
class shown_walk : public record_visitor {
 public:
  // Both references are borrowed, so the visitor and the bar must outlive this object.
  shown_walk(record_visitor& inner, progress& bar) : inner_(inner), bar_(bar) {}
  void record(const raw_record& r) override { inner_.record(r); }
  void damaged(const damage& d) override { inner_.damaged(d); }
  void position(int64_t p) override {
    inner_.position(p);
    bar_.update(p);
  }

 private:
  record_visitor& inner_;
  progress& bar_;
};

}  // namespace

int walk_records_shown(raw_file& file, int64_t start, record_visitor& visitor, const char* label,
                       bool quiet) {
  progress bar(label, file.length(), quiet);
  shown_walk shown(visitor, bar);
  const int damaged = walk_records(file, start, shown);
  // The bar is finished before returning, so a caller's error message comes after it.
  bar.finish();
  return damaged;
}

int walk_accepted_records(const std::string& path, raw_file& file, const header_info& header,
                          record_visitor& visitor, const char* label, bool quiet) {
  // The walk starts just behind the file header. By the time damage is reported the visitor has
  // already been given records, so a caller must drop what it gathered when this fails.
  if (walk_records_shown(file, header.header.header_size, visitor, label, quiet) > 0) {
    error_message(path + ": changed while it was read (a record cannot be walked now)");
    return kExitNotDatabase;
  }
  return kExitOk;
}

int walk_accepted_file(const std::string& path, record_visitor& visitor) {
  raw_file file;
  header_info header;
  if (const int rc = open_accepted_file(path, file, header); rc != kExitOk) return rc;
  return walk_accepted_records(path, file, header, visitor, "walk", true);
}

int show_help(const char* text) {
  // fputs adds no newline, so the text has to bring its own.
  std::fputs(text, stdout);
  return kExitOk;
}

int usage_error(const std::string& message) {
  error_message(message + " (try --help)");
  return kExitUsage;
}

}  // namespace xferdb_tool
