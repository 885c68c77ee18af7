// SPDX-License-Identifier: MIT
// The xferdb tool's commands for single values (ls, get, put, rm), its JSON
// output, --version and help, and what every command does with a special
// file, an empty or damaged one, a read-only one, and a stdout that cannot
// be written; counts with the noun that fits them; values that are UTF-8 in
// dump --text.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "test_support.h"
#include "tool_fixture.h"
#include "tool_process.h"

using namespace odb_test;

namespace {

// Copies by iterator, so a NUL inside the string is kept. A plain char literal is cut at its first
// NUL before it gets here, which is why values holding one are written as byte lists instead.
bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }
std::string as_text(const bytes& b) { return std::string(b.begin(), b.end()); }

// Gives two lower-case digits per byte, high half first, with no separators: 0x0A becomes "0a" and
// an empty value becomes "". The put cases use it to make the input of --hex.
std::string tool_hex(const bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (const uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// --- A small JSON reader, to read the tool's documents back --------------------

struct json {
  // A default-made json is null, so the kind changes only when the reader has recognised something
  // else.
  enum kind_t { null_kind, boolean_kind, number_kind, string_kind, array_kind, object_kind };
  kind_t kind = null_kind;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<json> items;
  std::map<std::string, json> members;

  // An absent name gives a reference to one shared null value instead of adding a member or
  // failing, so lookups can be chained, as in j["records"]["total"]. An absent name and an
  // explicit null therefore read alike: kind null, number 0, empty text.
  const json& operator[](const std::string& name) const {
    static const json missing;
    const auto it = members.find(name);
    return it == members.end() ? missing : it->second;
  }
  // Numbers are kept as double, which holds whole numbers exactly up to 2^53, so 32-bit ids, sizes
  // and codes come back unchanged.
  uint64_t u() const { return static_cast<uint64_t>(number); }
};

// A recursive-descent parser over one cursor, i_. Each helper starts at the cursor and moves it
// past what it accepted. After a false result the parse is given up, so neither the cursor nor the
// half-filled output may be used. Only literal() leaves the cursor in place on a mismatch, because
// value() tries several words at the same spot.
class json_reader {
 public:
  // The text is held by reference and must outlive the reader. parse_json meets this by making and
  // using the reader inside one expression.
  explicit json_reader(const std::string& text) : s_(text) {}

  // The document, or nothing when it is not one JSON value alone.
  std::optional<json> document() {
    json v;
    if (!value(v)) return std::nullopt;
    space();
    // Refuses anything but whitespace after the value. For "{} {}" the value ends at 2, the space
    // moves the cursor to 3, and the length is 5, so the result is nothing.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool literal(const char* word) {
    const std::string w = word;
    // What follows the word is not looked at here. In "truex" the word matches and the x is left
    // for the caller, which finds neither a comma, a closing bracket nor the end and refuses the
    // text.
    if (s_.compare(i_, w.size(), w) != 0) return false;
    i_ += w.size();
    return true;
  }
  // Starts at the opening quote and ends just past the closing one, appending the decoded
  // characters to out. Bytes from 0x80 up are copied as they are, so UTF-8 text passes through
  // without being checked.
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      // JSON wants control characters escaped, so a raw line end or tab inside a string makes the
      // document invalid. This is what catches a tool that prints such a character unescaped.
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      // Steps from the backslash to the character after it; a text that ends right there is
      // refused before it is read.
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          const unsigned long cp = std::stoul(s_.substr(i_, 4), nullptr, 16);
          i_ += 4;
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        // JSON knows no other escapes. A form such as \x41, which the tool's own text output uses,
        // must not appear in its JSON.
        default: return false;
      }
    }
    // The loop ends at a quote or at the end of the text; the second case is a string that was
    // never closed.
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  // Chooses the kind of value by its first character and calls itself for members and items. It
  // expects v to be freshly made, since some branches rely on the default fields.
  bool value(json& v) {
    space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      v.kind = json::object_kind;
      ++i_;
      space();
      // The empty object is taken here because the loop below demands a name each time round. For
      // the same reason a trailing comma is refused: in {"a":1,} the loop comes back, finds }
      // where a quote must be, and fails.
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
      for (;;) {
        space();
        std::string name;
        if (!string(name)) return false;
        space();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        json member;
        if (!value(member)) return false;
        // emplace does not replace an existing member, so its false result shows the repeat, which
        // would otherwise hide one of the two values.
        if (!v.members.emplace(name, member).second) return false;  // a name twice
        space();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { ++i_; continue; }
        if (s_[i_] == '}') return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      v.kind = json::array_kind;
      ++i_;
      space();
      // As with objects, only an array without items may close here. In [1,] the value after the
      // comma would have to start with the bracket, which no branch accepts.
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
      for (;;) {
        json item;
        if (!value(item)) return false;
        v.items.push_back(item);
        space();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { ++i_; continue; }
        if (s_[i_] == ']') return ++i_, true;
        return false;
      }
    }
    if (c == '"') {
      v.kind = json::string_kind;
      return string(v.text);
    }
    if (literal("true")) return v.kind = json::boolean_kind, v.boolean = true, true;
    // The boolean field is already false and a null needs no field at all, so these two branches
    // lean on v being new.
    if (literal("false")) return v.kind = json::boolean_kind, true;
    if (literal("null")) return true;
    // Numbers here are an optional minus and digits, without fraction or exponent. Of 1.5 only the
    // 1 is taken, and the point then makes the caller refuse the text, so the tool's figures have
    // to be whole.
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // Nothing was consumed, so the character starts no JSON value at all, such as a stray closing
    // bracket or a letter.
    if (i_ == start) return false;
    v.kind = json::number_kind;
    v.number = std::stod(s_.substr(start, i_ - start));
    return true;
  }

  const std::string& s_;
  size_t i_ = 0;
};

// A text that does not parse is recorded as a non-fatal failure, and the caller gets a null value.
// Its lookups then yield defaults instead of stopping the test, so more failures may follow from
// the one cause.
json parse_json(const std::string& text) {
  const std::optional<json> doc = json_reader(text).document();
  EXPECT_TRUE(doc.has_value()) << "not one JSON document:\n" << text;
  return doc.value_or(json{});
}

// Seven bytes chosen to break careless handling: a leading NUL empties a C string, the bare LF and
// the CR LF would change under text-mode translation, and 0xFF and 0x80 are not valid UTF-8 here.
const bytes kBinary = {0x00, 0xFF, 0x00, '\n', '\r', '\n', 0x80};

// Object (2, 1) with attributes 10 = "abc", 11 = kBinary and 12 of 0 bytes,
// written in that order; object (2, 5) without attributes; object (3, 7)
// with attribute 1 = "x".
void build_database(const std::string& path) {
  // The ASSERT macros return from this function alone, which is why it is void and why callers
  // look at HasFatalFailure() before using the file. The handle closes the database on such an
  // early return.
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  // Gives the value of 0 bytes a real address to point at; the size passed with it is 0, so the
  // byte itself is no part of the value.
  static const uint8_t empty = 0;
  ASSERT_EQ(ODB_obj_import(db, 2, 1, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 10, 0, "abc", 3), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 11, 0, kBinary.data(), static_cast<uint32_t>(kBinary.size())),
            ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 12, 0, &empty, 0), ODB_OK);
  ODB_obj_close_ctx(ctx);
  ASSERT_EQ(ODB_obj_import(db, 2, 5, &ctx), ODB_OK);
  ODB_obj_close_ctx(ctx);
  ASSERT_EQ(ODB_obj_import(db, 3, 7, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 1, 0, "x", 1), ODB_OK);
  ODB_obj_close_ctx(ctx);
  // Closed explicitly so that the result is checked; the destructor of handle would drop it. Each
  // context has been closed before this point.
  ASSERT_EQ(db.close(), ODB_OK);
}

// The value as the library reads it, or nothing when the object or the
// attribute does not exist.
std::optional<bytes> library_value(const std::string& path, uint32_t type, uint32_t id,
                                   uint32_t attribute) {
  // Goes through the library and not the tool, so the tests have a second opinion on what a
  // command stored. It opens read-only because it must not alter the file under test.
  handle db;
  EXPECT_EQ(db.open(path, ODB_INIT_READ_ONLY), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  if (ODB_obj_create_ctx(db, type, id, 0, &ctx) != ODB_OK) return std::nullopt;
  uint32_t size = 0;
  std::optional<bytes> value;
  // The first call passes no buffer and only learns the size; the second fills a buffer of that
  // size. An attribute of 0 bytes gives an optional that holds empty bytes, which differs from the
  // empty optional of a missing attribute.
  if (ODB_obj_get_attribute(ctx, attribute, 0, nullptr, &size) == ODB_OK) {
    bytes v(size);
    EXPECT_EQ(ODB_obj_get_attribute(ctx, attribute, 0, v.data(), &size), ODB_OK);
    value = v;
  }
  ODB_obj_close_ctx(ctx);
  return value;
}

// Adds to the fixture a byte-exact capture of stdout and a ready-made database, which the tests
// below share.
class ToolCommandsTest : public tool_fixture {
 protected:
  // The tool's stdout as bytes, exactly (no line ends turned around).
  process_result tool_raw(const std::vector<std::string>& args, bytes& out,
                          const std::string& stdin_path = "") {
    // The counter goes up before use, giving raw1.out, raw2.out and so on, so no run reads what an
    // earlier one in the same test wrote.
    const std::string out_path = file("raw" + std::to_string(++raw_runs_) + ".out");
    process_result r = run_process_to(kTool, args, dir_.path(), stdin_path, out_path);
    EXPECT_TRUE(r.started) << "cannot start " << kTool;
    // out is replaced as a whole, also when the tool printed nothing, so a caller may reuse one
    // variable for several runs.
    out = read_file(out_path);
    return r;
  }

  // The path comes back even if building failed, because a fatal failure in build_database only
  // leaves that function. Each caller therefore asserts HasFatalFailure() is false right after
  // this call.
  std::string database(const std::string& name) {
    const std::string path = file(name);
    build_database(path);
    return path;
  }

  int raw_runs_ = 0;
};

// --- ls, get, put, rm: the cases of each -------------------------------------

TEST_F(ToolCommandsTest, EachCommandAnswersFoundNotFoundAndWrongArguments) {
  const std::string db = database("db.xdb");
  ASSERT_FALSE(HasFatalFailure());
  struct command_case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // stdout, exactly
    std::string err;  // a piece of stderr; "" wants it empty
  };
  // The listings run from newest to oldest: object 5 was added after 1, and attributes 10, 11, 12
  // come out as 12, 11, 10. Exit code 1 means the thing named was not found, 2 an input that
  // cannot be read, and 64 wrong arguments. 4294967295 still fits 32 bits but names no attribute,
  // while 4294967296 is one too large to be taken as a number.
  const command_case cases[] = {
      {{"ls", db}, 0, "type 2: 2 objects\ntype 3: 1 object\n", ""},
      {{"ls", db, "2"}, 0, "5\n1\n", ""},
      {{"ls", db, "2", "1"}, 0, "attribute 12: 0 bytes\nattribute 11: 7 bytes\nattribute 10: 3 bytes\n", ""},
      {{"ls", db, "3", "7"}, 0, "attribute 1: 1 byte\n", ""},
      {{"ls", db, "2", "5"}, 0, "", ""},
      {{"ls", db, "4"}, 1, "", "type 4 has no object"},
      {{"ls", db, "2", "9"}, 1, "", "object (2, 9) does not exist"},
      {{"ls", db, "2", "0"}, 64, "", "object id 0 cannot be reached apart"},
      {{"ls", db, "x"}, 64, "", "TYPE takes a decimal number"},
      {{"ls", db, "2", "1", "4"}, 64, "", "ls takes a FILE"},
      {{"get", db, "2", "1", "10"}, 0, "abc", ""},
      {{"get", db, "2", "1", "12"}, 0, "", ""},
      {{"get", "--hex", db, "2", "1", "11"}, 0, "00ff000a0d0a80\n", ""},
      {{"get", "--text", db, "2", "1", "11"}, 0, "\"\\x00\\xff\\x00\\n\\r\\n\\x80\"\n", ""},
      {{"get", "--hex", db, "2", "1", "12"}, 0, "\n", ""},
      {{"get", db, "2", "1", "13"}, 1, "", "object (2, 1) has no attribute 13"},
      {{"get", db, "2", "9", "10"}, 1, "", "object (2, 9) does not exist"},
      {{"get", db, "2", "1", "0"}, 64, "", "name no attribute"},
      {{"get", db, "2", "1", "4294967295"}, 64, "", "name no attribute"},
      {{"get", db, "2", "1", "4294967296"}, 64, "", "ATTR takes a decimal number"},
      {{"get", "--hex", "--text", db, "2", "1", "10"}, 64, "", "cannot go together"},
      {{"get", db, "2", "1"}, 64, "", "get takes a FILE, a TYPE, an ID and an ATTR"},
      {{"put", db, "2", "9", "1", "v"}, 1, "", "object (2, 9) does not exist (give --create"},
      {{"put", db, "2", "1", "10"}, 64, "", "put needs a VALUE"},
      {{"put", db, "2", "1", "10", "v", "--from", db}, 64, "", "not both"},
      {{"put", "--hex", db, "2", "1", "10", "0g"}, 64, "", "--hex: "},
      {{"put", "--hex", db, "2", "1", "10", "abc"}, 64, "", "odd number of digits"},
      {{"put", db, "2", "0", "10", "v"}, 64, "", "object id 0"},
      {{"put", db, "2", "1", "10", "--from", file("missing")}, 2, "", "missing"},
      {{"rm", db, "2", "9"}, 1, "", "object (2, 9) does not exist"},
      {{"rm", db, "2", "1", "13"}, 1, "", "object (2, 1) has no attribute 13"},
      {{"rm", db, "2", "0"}, 64, "", "object id 0"},
      {{"rm", db}, 64, "", "rm takes a FILE, a TYPE, an ID"},
  };
  // Every case below either reads or is refused, so one comparison after the loop is enough to
  // show that no refused put or rm touched the file.
  const bytes before = read_file(db);
  for (const command_case& c : cases) {
    const process_result r = tool(c.args);
    // The trace comes after the run because it includes the run's output. Some cases have only two
    // arguments, hence the size test before args[2].
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : "") + "\n" + describe_run(r));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    // An empty piece would be found in whatever stderr holds, so for these cases silence is
    // checked by equality.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(contains(r.err, c.err)) << "expected: " << c.err;
    }
  }
  EXPECT_EQ(read_file(db), before) << "a case that changes nothing changed the file";
}

TEST_F(ToolCommandsTest, GetWritesTheBytesAsStoredAndNothingMore) {
  const std::string db = database("db.xdb");
  ASSERT_FALSE(HasFatalFailure());
  bytes out;
  const process_result r = tool_raw({"get", db, "2", "1", "11"}, out);
  EXPECT_EQ(r.exit_code, 0) << describe_run(r);
  EXPECT_EQ(out, kBinary);
  // The same variable still holds the seven bytes of the first run, so finding it empty shows that
  // the 0-byte value was really written as nothing, without a line end.
  EXPECT_EQ(tool_raw({"get", db, "2", "1", "12"}, out).exit_code, 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(ToolCommandsTest, PutThenGetRoundTripsEveryValueByteForByte) {
  const std::string db = database("db.xdb");
  ASSERT_FALSE(HasFatalFailure());
  // The fixed seed makes the same 100000 bytes on each run, since the standard defines the
  // sequence of mt19937. A failure can thus be repeated.
  std::mt19937 random(26);
  bytes large(100000);
  for (uint8_t& b : large) b = static_cast<uint8_t>(random());
  bytes every_byte(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<uint8_t>(i);

  // The ways a value can reach put: as an argument, from a named file, or from stdin, the first
  // two also as hex digits. The switch below turns each into its arguments and, if needed, a stdin
  // file.
  enum class source { argument, argument_hex, from_file, from_file_hex, stdin_dash, stdin_from };
  struct put_case {
    const char* name;
    source how;
    bytes value;
  };
  const put_case cases[] = {
      {"text argument", source::argument, as_bytes("hello, world")},
      {"empty argument", source::argument, {}},
      {"hex argument with NUL and 0xFF", source::argument_hex, kBinary},
      {"empty hex", source::argument_hex, {}},
      {"UTF-8 as hex", source::argument_hex, as_bytes("caf\xC3\xA9 \xE5\x9F\x8E\xE5\xB8\x82")},
      {"every byte from a file", source::from_file, every_byte},
      {"large random from a file", source::from_file, large},
      {"empty file", source::from_file, {}},
      {"hex text from a file", source::from_file_hex, every_byte},
      {"stdin with -", source::stdin_dash, kBinary},
      {"CR LF from stdin with --from -", source::stdin_from, as_bytes("a\r\nb\r\n\x1A")},
      {"empty stdin", source::stdin_dash, {}},
  };
  // Raised before use, so the twelve cases take attributes 101 to 112. Each value gets an
  // attribute of its own, away from the 10, 11 and 12 that the database starts with.
  uint32_t attribute = 100;
  for (const put_case& c : cases) {
    SCOPED_TRACE(c.name);
    ++attribute;
    const std::string a = std::to_string(attribute);
    std::vector<std::string> args = {"put", db, "2", "1", a};
    std::string stdin_path;
    switch (c.how) {
      case source::argument: args.push_back(as_text(c.value)); break;
      case source::argument_hex:
        // The option goes right behind the command name and ahead of the file, so the third case
        // runs as put --hex FILE 2 1 103 00ff000a0d0a80.
        args.insert(args.begin() + 1, "--hex");
        args.push_back(tool_hex(c.value));
        break;
      case source::from_file:
        args.push_back("--from");
        args.push_back(write("value" + a, c.value));
        break;
      case source::from_file_hex:
        // Hex in lines of 32 digits, as an editor leaves it.
        {
          std::string text;
          const std::string hex = tool_hex(c.value);
          // The 256 bytes make 512 digits, so the file has 16 lines, each ended by CR LF. The
          // value must come back whole, so put has to pass over these line ends and not count them
          // as bad digits.
          for (size_t i = 0; i < hex.size(); i += 32) text += hex.substr(i, 32) + "\r\n";
          args.insert(args.begin() + 1, "--hex");
          args.push_back("--from");
          args.push_back(write("value" + a, as_bytes(text)));
        }
        break;
      case source::stdin_dash:
        args.push_back("-");
        stdin_path = write("stdin" + a, c.value);
        break;
      case source::stdin_from:
        args.push_back("--from");
        args.push_back("-");
        stdin_path = write("stdin" + a, c.value);
        break;
    }
    const process_result put = tool(args, stdin_path);
    EXPECT_EQ(put.exit_code, 0) << describe_run(put);
    EXPECT_EQ(put.out, "");
    // The value is read back twice, by the library here and by the tool's get below. If put and
    // get changed bytes in ways that cancel out, the library's reading would still show it.
    EXPECT_EQ(library_value(db, 2, 1, attribute), std::optional<bytes>(c.value));
    bytes got;
    const process_result get = tool_raw({"get", db, "2", "1", a}, got);
    EXPECT_EQ(get.exit_code, 0) << describe_run(get);
    EXPECT_EQ(got, c.value);
  }
  // Overwritten with another size, then with 0 bytes: still there.
  EXPECT_EQ(tool({"put", db, "2", "1", "10", "a longer value"}).exit_code, 0);
  EXPECT_EQ(library_value(db, 2, 1, 10), std::optional<bytes>(as_bytes("a longer value")));
  EXPECT_EQ(tool({"put", db, "2", "1", "10", ""}).exit_code, 0);
  EXPECT_EQ(library_value(db, 2, 1, 10), std::optional<bytes>(bytes{}));
  // The listing has to agree as well: an attribute emptied by put keeps its entry and is shown
  // with size 0, so it is not the same as one taken away by rm.
  EXPECT_TRUE(contains(tool({"ls", db, "2", "1"}).out, "attribute 10: 0 bytes\n"));
}

TEST_F(ToolCommandsTest, PutCreatesOnlyWhenAskedAndRmRemoves) {
  const std::string db = database("db.xdb");
  ASSERT_FALSE(HasFatalFailure());
  // Without --create a missing object is an error, and the check after it shows that the refused
  // put did not leave the object or the attribute behind.
  EXPECT_EQ(tool({"put", db, "4", "9", "1", "v"}).exit_code, 1);
  EXPECT_FALSE(library_value(db, 4, 9, 1).has_value());
  const process_result created = tool({"put", "--create", db, "4", "9", "1", "v"});
  EXPECT_EQ(created.exit_code, 0) << describe_run(created);
  EXPECT_EQ(library_value(db, 4, 9, 1), std::optional<bytes>(as_bytes("v")));
  EXPECT_EQ(tool({"ls", db}).out, "type 2: 2 objects\ntype 3: 1 object\ntype 4: 1 object\n");

  // rm of one attribute leaves the others and the object.
  EXPECT_EQ(tool({"rm", db, "2", "1", "11"}).exit_code, 0);
  EXPECT_FALSE(library_value(db, 2, 1, 11).has_value());
  EXPECT_EQ(library_value(db, 2, 1, 10), std::optional<bytes>(as_bytes("abc")));
  EXPECT_EQ(tool({"rm", db, "2", "1", "11"}).exit_code, 1) << "nothing left to match";
  // rm of the object takes its attributes; its type's other objects stay.
  const process_result removed = tool({"rm", db, "2", "1"});
  EXPECT_EQ(removed.exit_code, 0) << describe_run(removed);
  EXPECT_EQ(tool({"ls", db, "2"}).out, "5\n");
  // Once the object is gone, listing it and removing it again both answer 1, the code for
  // something that does not exist.
  EXPECT_EQ(tool({"ls", db, "2", "1"}).exit_code, 1);
  EXPECT_EQ(tool({"rm", db, "2", "1"}).exit_code, 1);
  // The file as the tool left it is clean.
  EXPECT_EQ(tool({"check", db}).exit_code, 0);
}

// --- Files that are not what a command wants -----------------------------------

TEST_F(ToolCommandsTest, SpecialEmptyDamagedAndMissingFilesAreRefusedAtOnce) {
  const std::string good = database("good.xdb");
  ASSERT_FALSE(HasFatalFailure());
  const std::string empty = write("empty.xdb", {});
  bytes torn = read_file(good);
  // The file header takes 148 bytes and the first record, an object without data, takes 22, so the
  // second record starts at offset 170. One zeroed byte there spoils its tag, and reading fails in
  // the middle of the file instead of at its header.
  torn[148 + 22] = 0;  // the tag of the second record
  const std::string damaged = write("damaged.xdb", torn);
  const std::string missing = file("missing.xdb");
  const std::string out = file("out.xdb");

  struct bad_file {
    std::string path;
    std::vector<std::string> messages;  // in stderr
    bool salvage_hint;                  // whether salvage is offered
  };
  std::vector<bad_file> files = {
      {dir_.path(), {"not a regular file (a directory)"}, false},
      {empty, {"ODB_E_READ", "xferdb check tells more"}, false},
      {damaged, {"ODB_E_BAD_RECORD", "xferdb check tells where"}, true},
      {missing, {"missing.xdb: "}, false},
  };
#ifndef _WIN32
  // Opening a FIFO for reading normally waits for a writer, and none comes here. A command that
  // opened the path before looking at its type would hang the test instead of failing it.
  const std::string fifo = file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files.push_back({fifo, {"not a regular file (a FIFO)"}, false});
  // This device delivers zeros without end, so a command that tried to read the whole file would
  // not finish.
  files.push_back({"/dev/zero", {"not a regular file (a character device)"}, false});
#endif
  // Each entry is a command line whose second element is overwritten with the path under test.
  // Commands of a single word get that element added first. The values after it would be valid for
  // the intact database, so the file is the only thing to complain about.
  const std::vector<std::vector<std::string>> commands = {
      {"stat"}, {"ls"}, {"ls", "", "2"}, {"get", "", "2", "1", "10"}, {"put", "", "2", "1", "10", "v"},
      {"rm", "", "2", "1"}, {"dump"}, {"compact", "", out}, {"view", "", out}, {"salvage", "", out},
      {"check"},
  };
  for (const bad_file& f : files) {
    // Taken by value because the loop fills in the path; the list itself must stay as it is for
    // the next file.
    for (std::vector<std::string> args : commands) {
      if (args.size() == 1) args.push_back(f.path);
      args[1] = f.path;
      // check reads a damaged or empty file itself: that is its work.
      if (args[0] == "check" && (f.path == damaged || f.path == empty)) continue;
      // salvage reads them itself too, and says there is nothing to salvage
      // in an empty one.
      if (args[0] == "salvage" && (f.path == damaged || f.path == empty)) continue;
      const process_result r = tool(args);
      SCOPED_TRACE(args[0] + " " + f.path + "\n" + describe_run(r));
      EXPECT_EQ(r.exit_code, 2);
      for (const std::string& m : f.messages) EXPECT_TRUE(contains(r.err, m)) << "expected: " << m;
      // Compared as an equality so that it works both ways: the hint must appear for the damaged
      // file and must be absent for the directory, the empty file and the others, where it would
      // mislead.
      EXPECT_EQ(contains(r.err, "xferdb salvage recovers"), f.salvage_hint);
      // The commands that write share one output path. Checking after each run pins a leftover
      // file on the command that made it.
      EXPECT_FALSE(file_exists(out));
      EXPECT_EQ(r.out, "");
    }
  }
  // put and rm were run on this file too, so the comparison shows that they gave up before
  // writing.
  EXPECT_EQ(read_file(damaged), torn);

  // An output that is not a regular file is refused before anything is read.
  std::vector<std::string> special_outputs = {dir_.path()};
#ifndef _WIN32
  special_outputs.push_back(fifo);
  special_outputs.push_back("/dev/null");
#endif
  // A well-formed dump without objects, so load has nothing to object to in its input and the
  // refusal must come from the output path.
  const std::string dump = write("good.dump", as_bytes("xferdb-dump 1\nend 0 0\n"));
  for (const std::string& special : special_outputs) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"compact", good, special}, {"salvage", good, special}, {"view", good, special},
             {"load", dump, special}, {"load", "--force", dump, special}}) {
      const process_result r = tool(args);
      SCOPED_TRACE(args[0] + " to " + special + "\n" + describe_run(r));
      // A bad output gives 4, where the same kind of path as an input gave 2 above. load is tried
      // with --force as well, which must not lift the refusal.
      EXPECT_EQ(r.exit_code, 4);
      EXPECT_TRUE(contains(r.err, special + ": not a regular file"));
    }
  }
}

TEST_F(ToolCommandsTest, CheckOfAnEmptyFileTellsOneStory) {
  const std::string empty = write("empty.xdb", {});
  const process_result r = tool({"check", empty});
  SCOPED_TRACE(describe_run(r));
  EXPECT_EQ(r.exit_code, 2);
  // check states what it expects an open to do and then what the library really answered. For an
  // empty file the two lines have to name the same code.
  EXPECT_TRUE(contains(r.out, "an open fails with ODB_E_READ"));
  EXPECT_TRUE(contains(r.out, "the library's open answers ODB_E_READ"));
  EXPECT_FALSE(contains(r.out, "note:"));
}

TEST_F(ToolCommandsTest, AReadOnlyFileIsReadButNotWritten) {
  const std::string db = database("ro.xdb");
  ASSERT_FALSE(HasFatalFailure());
  // Read-only until the test ends; writable again so that it can be removed.
  ASSERT_EQ(chmod(db.c_str(), S_IREAD), 0);
  // A destructor does the restoring so that it also happens when an ASSERT or the skip below
  // returns from the test early.
  struct writable_again {
    std::string path;
    ~writable_again() { chmod(path.c_str(), S_IREAD | S_IWRITE); }
  } restore{db};
  const bytes before = read_file(db);
  EXPECT_EQ(tool({"ls", db, "2"}).out, "5\n1\n");
  EXPECT_EQ(tool({"get", db, "2", "1", "10"}).out, "abc");
  EXPECT_EQ(tool({"stat", db}).exit_code, 0);
  // Asks the system whether the mode bits hold for this user, as root may write regardless. The
  // mode "r+b" wants write access but neither creates nor truncates, so the probe leaves the
  // content alone. The reading checks come before it and count even when the rest is skipped.
  std::FILE* writable = std::fopen(db.c_str(), "r+b");
  if (writable != nullptr) {
    std::fclose(writable);
    GTEST_SKIP() << "this user may write a read-only file (root?): the writing cases cannot fail";
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"put", db, "2", "1", "10", "v"}, {"rm", db, "2", "1", "10"}, {"rm", db, "2", "1"}}) {
    const process_result r = tool(args);
    SCOPED_TRACE(describe_run(r));
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(contains(r.err, "cannot be written"));
  }
  // Covers the three refused commands together: none of them may have changed a byte before
  // finding that it could not write.
  EXPECT_EQ(read_file(db), before);
}

// --- stdout that cannot be written --------------------------------------------

TEST_F(ToolCommandsTest, EveryCommandExitsFourWhenStdoutCannotBeWritten) {
  // Under Wine the device of the system underneath.
  const std::string full = "/dev/full";
  const std::string db = database("db.xdb");
  ASSERT_FALSE(HasFatalFailure());
  const std::string dump = file("db.dump");
  write_file(dump, as_bytes("xferdb-dump 1\nobject 2 1\nend 1 0\n"));
  int n = 0;
  // Each call gives a new name, out1.xdb, out2.xdb and so on, so salvage, compact, view and load
  // each write to a path that does not exist yet and cannot fail over an old file.
  auto out = [&] { return file("out" + std::to_string(++n) + ".xdb"); };
  // Commands that print something on success, in their different forms. Even a short text like
  // that of --version has to be noticed as lost, so the tool must check its output when it is
  // flushed and not just when it is handed over.
  const std::vector<std::vector<std::string>> writers = {
      {"--help"}, {"--version"}, {"help", "get"}, {"stat", db}, {"stat", "--json", db},
      {"check", db}, {"check", "--json", db}, {"ls", db}, {"ls", db, "2"}, {"ls", "--json", db, "2", "1"},
      {"get", db, "2", "1", "10"}, {"get", "--hex", db, "2", "1", "11"}, {"dump", db},
      {"dump", "--text", db}, {"salvage", db, out()}, {"compact", db, out()},
      {"view", db, out()}, {"stat", "--help"},
  };
  for (const std::vector<std::string>& args : writers) {
    const process_result r = run_process_to(kTool, args, dir_.path(), "", full);
    // A system without this device cannot show the failure, so the test is skipped there and not
    // counted as failed.
    if (!r.started) GTEST_SKIP() << full << " cannot be opened here";
    SCOPED_TRACE(args[0] + "\n" + describe_run(r));
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(contains(r.err, "stdout")) << "the message names stdout";
  }
  // put, rm and load write nothing to stdout: a full one does not hinder them.
  EXPECT_EQ(run_process_to(kTool, {"load", dump, out()}, dir_.path(), "", full).exit_code, 0);
  // The put stores the attribute that the rm after it takes away, so the order of these two runs
  // matters for their exit codes.
  EXPECT_EQ(run_process_to(kTool, {"put", db, "2", "1", "10", "v"}, dir_.path(), "", full).exit_code, 0);
  EXPECT_EQ(run_process_to(kTool, {"rm", db, "2", "1", "10"}, dir_.path(), "", full).exit_code, 0);
}

// --- JSON ------------------------------------------------------------------------

// A file with deleted records of two sizes, two types, a largest value and
// an attribute record without its object.
bytes figures_image() {
  // Nine records in 401 bytes. Three are marked deleted by flags = 1: two with 3 data bytes and
  // one with none, 25 + 25 + 22 = 72 bytes in total. The live ones are objects (2, 1), (9, 4) and
  // (2, 2), an attribute for each of the first two, and one for (5, 6), which has no object
  // record.
  return concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {}), record(2, 1, 10, as_bytes("abc")),
                 record(0, 0, 0, bytes(3, 0), 1), record(9, 4, 0xFFFFFFFF, {}),
                 record(9, 4, 10, bytes(40, 7)), record(0, 0, 0, {}, 1), record(2, 2, 0xFFFFFFFF, {}),
                 record(5, 6, 1, as_bytes("orphan")), record(0, 0, 0, bytes(3, 0), 1)});
}

TEST_F(ToolCommandsTest, StatJsonHoldsTheFiguresOfTheText) {
  const std::string path = write("figures.xdb", figures_image());
  const process_result text = tool({"stat", path});
  const process_result doc = tool({"stat", "--json", path});
  ASSERT_EQ(text.exit_code, 0) << describe_run(text);
  ASSERT_EQ(doc.exit_code, 0) << describe_run(doc);
  // The document is turned back into the lines of the text output and the two lists are compared
  // as a whole. A figure that differs, a missing or extra line, or another order all fail, so a
  // change to the text of stat must be repeated here.
  const json j = parse_json(doc.out);
  // Every line of the text, rebuilt from the document.
  std::vector<std::string> rebuilt = {
      "file: " + j["file"].text,
      "length: " + std::to_string(j["length"].u()) + " bytes",
      "header_size: " + std::to_string(j["header_size"].u()),
  };
  // Exactly large enough: "version: 0x" is 11 characters, four hex digits follow, and the ending
  // NUL makes 16. A longer label needs a larger array, or snprintf cuts the line short.
  char version[16];
  std::snprintf(version, sizeof version, "version: 0x%04X", static_cast<unsigned>(j["version"].u()));
  rebuilt.push_back(version);
  rebuilt.push_back("records: " + std::to_string(j["records"]["total"].u()) + " (" +
                    std::to_string(j["records"]["live"].u()) + " live, " +
                    std::to_string(j["records"]["deleted"].u()) + " deleted)");
  const json& types = j["objects"]["types"];
  // Only a count of exactly 1 takes the singular, so 0 reads as "0 types". The words must match
  // those the tool prints.
  auto noun = [](uint64_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  rebuilt.push_back("objects: " + std::to_string(j["objects"]["total"].u()) + " in " +
                    noun(types.items.size(), "type", "types"));
  for (const json& t : types.items) {
    rebuilt.push_back("  type " + std::to_string(t["type"].u()) + ": " +
                      noun(t["objects"].u(), "object", "objects"));
  }
  rebuilt.push_back("attributes: " + std::to_string(j["attributes"]["total"].u()) + " (" +
                    noun(j["attributes"]["value_bytes"].u(), "byte", "bytes") + " of values)");
  rebuilt.push_back("attributes without their object: " +
                    std::to_string(j["attributes"]["without_object"].u()));
  rebuilt.push_back("deleted records: " + std::to_string(j["deleted"]["records"].u()) + " (" +
                    noun(j["deleted"]["bytes"].u(), "byte", "bytes") + ")");
  for (const json& d : j["deleted"]["by_data_size"].items) {
    rebuilt.push_back("  data size " + std::to_string(d["data_size"].u()) + ": " +
                      noun(d["records"].u(), "record", "records") + " (" +
                      noun(d["bytes"].u(), "byte", "bytes") + ")");
  }
  const json& largest = j["largest_value"];
  rebuilt.push_back("largest value: " + noun(largest["size"].u(), "byte", "bytes") + " (attribute " +
                    std::to_string(largest["attribute"].u()) + " of object (" +
                    std::to_string(largest["type"].u()) + ", " + std::to_string(largest["id"].u()) +
                    ") at offset " + std::to_string(largest["offset"].u()) + ")");
  EXPECT_EQ(rebuilt, lines_of(text.out));
  // Numbers are numbers; the figures are the file's.
  EXPECT_EQ(j["length"].kind, json::number_kind);
  // The comparison above only shows that the two outputs agree. These figures come from the image
  // itself and would catch an error that both share.
  EXPECT_EQ(j["length"].u(), figures_image().size());
  EXPECT_EQ(j["records"]["total"].u(), 9u);
  EXPECT_EQ(j["attributes"]["without_object"].u(), 1u);
  EXPECT_EQ(largest["size"].u(), 40u);

  // A new, empty database: no largest value.
  const std::string fresh = write("fresh.xdb", new_file_header());
  // With no attribute there is nothing to call the largest, so the document has to give null there
  // and not an object filled with zeros.
  const json e = parse_json(tool({"stat", "--json", fresh}).out);
  EXPECT_EQ(e["largest_value"].kind, json::null_kind);
  EXPECT_EQ(e["objects"]["types"].items.size(), 0u);
}

TEST_F(ToolCommandsTest, CheckJsonHoldsTheProblemsOfTheText) {
  bytes damaged = figures_image();
  // 148 for the file header, 22 for the object and 25 for its 3-byte attribute put the third
  // record at offset 195. Zeroing its first byte spoils the tag.
  damaged[148 + 22 + 25] = 0;  // the tag of the deleted record after (2, 1)'s attribute
  // Shorter than the 148 bytes of a file header, so check cannot get as far as the records and
  // must end with 2 instead of 1.
  bytes short_header(100, 0);
  struct check_case {
    const char* name;
    bytes image;
    int exit_code;
  };
  const check_case cases[] = {
      {"clean", concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {})}), 0},
      {"a warning", figures_image(), 1},
      {"damaged", damaged, 1},
      {"too short for a header", short_header, 2},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, and both forms of check run on it before the next case
    // does.
    const std::string path = write("check.xdb", c.image);
    const process_result text = tool({"check", path});
    const process_result doc = tool({"check", "--json", path});
    EXPECT_EQ(text.exit_code, c.exit_code) << describe_run(text);
    EXPECT_EQ(doc.exit_code, c.exit_code) << describe_run(doc);
    const json j = parse_json(doc.out);
    std::vector<std::string> rebuilt = {j["file"].text + ": " + std::to_string(j["length"].u()) +
                                        " bytes"};
    for (const json& p : j["problems"].items) {
      rebuilt.push_back(p["severity"].text + " at offset " + std::to_string(p["offset"].u()) + ": " +
                        p["text"].text);
      // The detail is a second, indented line that the text prints only for problems having one,
      // so an empty detail must not add a line here.
      if (!p["detail"].text.empty()) rebuilt.push_back("  " + p["detail"].text);
    }
    // With exit code 2 the text ends without counting errors and warnings, so the rebuilt lines
    // leave that line out too.
    if (c.exit_code != 2) {
      const uint64_t e = j["errors"].u(), w = j["warnings"].u();
      rebuilt.push_back(std::to_string(e) + (e == 1 ? " error, " : " errors, ") + std::to_string(w) +
                        (w == 1 ? " warning" : " warnings"));
    }
    const std::string answer = j["open_result"]["name"].text;
    rebuilt.push_back("the library's open answers " + answer);
    std::vector<std::string> shown = lines_of(text.out);
    // The text names the code with its value: compared by name.
    ASSERT_FALSE(shown.empty());
    const std::string last = shown.back();
    // Cuts the bracketed value from the last line, leaving the sentence up to the code's name. If
    // there is no bracket, find returns npos and the line stays whole.
    shown.back() = last.substr(0, last.find(" ("));
    EXPECT_EQ(rebuilt, shown);
    // check works out by itself what an open should answer, and the document also holds what the
    // library did answer. For all four images the two codes must be equal.
    EXPECT_EQ(j["expected_open_result"]["code"].u(), j["open_result"]["code"].u());
  }
}

TEST_F(ToolCommandsTest, LsJsonHoldsWhatTheTextLists) {
  const std::string db = database("db.xdb");
  ASSERT_FALSE(HasFatalFailure());
  // Each of the three levels of ls is treated alike: the text listing is rebuilt from the JSON and
  // compared as one string, so the arrays must keep the order of the text, for example 5 before 1
  // for the ids.
  const json types = parse_json(tool({"ls", "--json", db}).out);
  std::string text;
  for (const json& t : types["types"].items) {
    const uint64_t n = t["objects"].u();
    text += "type " + std::to_string(t["type"].u()) + ": " + std::to_string(n) +
            (n == 1 ? " object\n" : " objects\n");
  }
  EXPECT_EQ(text, tool({"ls", db}).out);
  EXPECT_EQ(types["file"].text, db);

  const json ids = parse_json(tool({"ls", "--json", db, "2"}).out);
  text.clear();
  for (const json& id : ids["objects"].items) text += std::to_string(id.u()) + "\n";
  EXPECT_EQ(text, tool({"ls", db, "2"}).out);
  EXPECT_EQ(ids["type"].u(), 2u);

  const json attributes = parse_json(tool({"ls", "--json", db, "2", "1"}).out);
  text.clear();
  for (const json& a : attributes["attributes"].items) {
    const uint64_t size = a["size"].u();
    text += "attribute " + std::to_string(a["id"].u()) + ": " + std::to_string(size) +
            (size == 1 ? " byte\n" : " bytes\n");
  }
  EXPECT_EQ(text, tool({"ls", db, "2", "1"}).out);
  EXPECT_EQ(attributes["id"].u(), 1u);
  EXPECT_EQ(attributes["attributes"].items.size(), 3u);

  // A type without objects is reported by exit code 1 alone on this side: stdout stays empty, so a
  // script never gets half a document or an empty list to misread.
  const process_result none = tool({"ls", "--json", db, "7"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
}

TEST_F(ToolCommandsTest, JsonStringsStayValidForAnyFileName) {
  // A name with a quote and a backslash, written as JSON escapes (Windows
  // names hold no quote, but every path there holds backslashes).
#ifdef _WIN32
  const std::string path = file("odd name.xdb");
#else
  const std::string path = file("odd \"name\" \\ x.xdb");
#endif
  build_database(path);
  ASSERT_FALSE(HasFatalFailure());
  const json j = parse_json(tool({"ls", "--json", path}).out);
  // The reader undoes the escapes, so equality with the path shows that the quote and the
  // backslash were escaped once each, neither left raw nor doubled again.
  EXPECT_EQ(j["file"].text, path);
}

// --- --version and help ------------------------------------------------------------

TEST_F(ToolCommandsTest, VersionTellsTheToolTheLibraryAndTheInterfaceLevel) {
  for (const char* option : {"--version", "-V"}) {
    const process_result r = tool({option});
    SCOPED_TRACE(describe_run(r));
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can only match at the start, so this tests a prefix without searching
    // the rest of the line.
    EXPECT_EQ(lines[0].rfind("xferdb ", 0), 0u);
    // The second line must repeat the whole first line, so the tool and the library have to report
    // the same name and version. The level comes from the header that this test was built with.
    EXPECT_EQ(lines[1], "library: " + lines[0] + ", interface level " + std::to_string(ODB_API_LEVEL));
  }
}

TEST_F(ToolCommandsTest, HelpCommandIsTheCommandsOwnHelp) {
  const process_result top = tool({"--help"});
  for (const char* name :
       {"stat", "ls", "get", "put", "rm", "dump", "load", "check", "salvage", "compact", "view"}) {
    SCOPED_TRACE(name);
    // The two spaces before and the one after keep short names such as rm or get from matching
    // inside another word of the overview.
    EXPECT_TRUE(contains(top.out, std::string("  ") + name + " ")) << "not in the overview";
    const process_result own = tool({name, "--help"});
    const process_result help = tool({"help", name});
    EXPECT_EQ(own.exit_code, 0);
    EXPECT_EQ(help.exit_code, 0);
    // Both spellings must give the same text to the byte, so a change to a command's help cannot
    // reach one and miss the other.
    EXPECT_EQ(help.out, own.out);
    EXPECT_TRUE(contains(own.out, std::string("usage: xferdb ") + name + " "));
    EXPECT_TRUE(contains(own.out, "Exit codes: 0 "));
  }
  EXPECT_EQ(tool({"help"}).out, top.out);
  const process_result unknown = tool({"help", "frobnicate"});
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_TRUE(contains(unknown.err, "unknown command 'frobnicate'"));
}

// --- Defects of the earlier commands -------------------------------------------

TEST_F(ToolCommandsTest, DumpNamesAttributesWithoutTheirObjectAndExitsOne) {
  const std::string path = write("orphan.xdb", figures_image());
  const process_result r = tool({"dump", path});
  SCOPED_TRACE(describe_run(r));
  // The dump is still made, but the attribute without an object could not be included, and the
  // exit code says that the result is not complete.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "warning: attribute 1 of object (5, 6) at offset "));
  EXPECT_TRUE(contains(r.err, "left out: its object has no object record"));
  // --type of another type does not warn of it.
  const process_result other = tool({"dump", "--type", "2", path});
  EXPECT_EQ(other.exit_code, 0) << describe_run(other);
  EXPECT_EQ(other.err, "");
}

TEST_F(ToolCommandsTest, CountsOfOneTakeTheSingular) {
  // The records take 22, 23 and 23 bytes, which is the 68 that salvage keeps, and the single byte
  // after them is the stretch it drops. Nearly every count the tool prints for this file is
  // therefore 1.
  const std::string path = write("one.xdb", concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {}),
                                                    record(2, 1, 3, as_bytes("x")),
                                                    record(0, 0, 0, bytes(1, 0), 1), bytes(1, 0)}));
  // The lambda runs at once and leaves copy.xdb behind, which the compact step further down reads
  // as its input. Salvage answers 1 because it had to drop something. The copy still holds the
  // deleted record, shown as 23 bytes: its 22-byte header and 1 of data.
  const process_result stat_of_copy = [&] {
    const std::string out = file("copy.xdb");
    const process_result s = tool({"salvage", path, out});
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_TRUE(contains(s.out, "kept 3 records (68 bytes); dropped 1 stretch (1 byte)")) << s.out;
    return tool({"stat", out});
  }();
  EXPECT_TRUE(contains(stat_of_copy.out, "objects: 1 in 1 type\n  type 2: 1 object\n"))
      << stat_of_copy.out;
  EXPECT_TRUE(contains(stat_of_copy.out, "attributes: 1 (1 byte of values)"));
  EXPECT_TRUE(contains(stat_of_copy.out, "  data size 1: 1 record (23 bytes)"));
  // Run on the first file, not on the copy, because only that one still has the stray byte at its
  // end.
  const process_result check = tool({"check", path});
  EXPECT_TRUE(contains(check.out, "1 error, 0 warnings\n")) << check.out;
  EXPECT_TRUE(contains(check.out, "only 1 byte left at the end")) << check.out;
  const std::string compacted = file("compacted.xdb");
  const process_result compact = tool({"compact", file("copy.xdb"), compacted});
  EXPECT_TRUE(contains(compact.out, "kept 1 object and 1 attribute; removed 1 deleted record (23 bytes)"))
      << compact.out;
  // Compacting took out the deleted record, so the object and its one attribute are the 2 records
  // counted here.
  const process_result view = tool({"view", compacted, file("page.html")});
  EXPECT_TRUE(contains(view.out, ": 2 records, 1 object, a page of ")) << view.out;
}

TEST_F(ToolCommandsTest, DumpTextShowsUtf8AsTextAndLoadsItBack) {
  const std::string path = file("utf8.xdb");
  struct text_case {
    bytes value;
    std::string shown;
  };
  // Each value is paired with its exact form in the dump, quotes included. A value that is valid
  // UTF-8 keeps its characters, apart from controls and direction marks; one bad byte makes the
  // whole value fall back to escapes. Some literals are split because a C++ hex escape takes in
  // the hex digits after it, and b and c would be read as part of the number.
  const std::vector<text_case> cases = {
      {as_bytes("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
      {as_bytes("\xE5\x9F\x8E\xE5\xB8\x82"), "\"\xE5\x9F\x8E\xE5\xB8\x82\""},
      {as_bytes("\xF0\x9F\x99\x82 \"q\" \\ \n"), "\"\xF0\x9F\x99\x82 \\\"q\\\" \\\\ \\n\""},
      // A C1 control and a right-to-left override stay escaped.
      {as_bytes("a\xC2\x85" "b\xE2\x80\xAE" "c"), "\"a\\xc2\\x85b\\xe2\\x80\\xaec\""},
      // Not UTF-8 as a whole: every byte above 0x7E escaped, as before.
      {as_bytes("caf\xC3\xA9\xFF"), "\"caf\\xc3\\xa9\\xff\""},
      {as_bytes("\xED\xA0\x80"), "\"\\xed\\xa0\\x80\""},  // a surrogate
      {as_bytes("\xC0\xAF"), "\"\\xc0\\xaf\""},          // an overlong form
      {as_bytes("\xF4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
  };
  {
    // The inner scope ends the handle's life before the tool is started on the same file, also if
    // an ASSERT returns early.
    handle db;
    ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
    odb_object_ctx* ctx = nullptr;
    ASSERT_EQ(ODB_obj_import(db, 1, 1, &ctx), ODB_OK);
    // Written from last to first because the walk lists the newest attribute first, so the dump
    // shows them as 1 to 8 and line i matches case i. The test i-- > 0 compares before it lowers
    // the unsigned index, so the loop stops after 0 without wrapping.
    for (size_t i = cases.size(); i-- > 0;) {
      ASSERT_EQ(ODB_obj_set_attribute(ctx, static_cast<uint32_t>(i + 1), 0, cases[i].value.data(),
                                      static_cast<uint32_t>(cases[i].value.size())),
                ODB_OK);
    }
    ODB_obj_close_ctx(ctx);
    ASSERT_EQ(db.close(), ODB_OK);
  }
  const process_result dump = tool({"dump", "--text", path});
  ASSERT_EQ(dump.exit_code, 0) << describe_run(dump);
  const std::vector<std::string> lines = lines_of(dump.out);
  // The three extra lines are the dump's first line, the object line and the end line, 11 in all.
  // The attributes therefore start at lines[2].
  ASSERT_EQ(lines.size(), cases.size() + 3);
  for (size_t i = 0; i < cases.size(); ++i) {
    // The size counts bytes and not characters: the first value shows four characters but has 5
    // bytes, since its last letter takes two.
    EXPECT_EQ(lines[i + 2], "attribute " + std::to_string(i + 1) + " " +
                                std::to_string(cases[i].value.size()) + " text " + cases[i].shown);
    bytes got;
    // get --text has to use the same quoting as the dump, followed by one line end. The raw
    // capture is used so that the UTF-8 bytes are compared as they were written.
    tool_raw({"get", "--text", path, "1", "1", std::to_string(i + 1)}, got);
    EXPECT_EQ(as_text(got), cases[i].shown + "\n");
  }
  // load reads the characters back as their bytes.
  const std::string dump_path = write("utf8.dump", as_bytes(dump.out));
  const std::string loaded = file("loaded.xdb");
  const process_result load = tool({"load", dump_path, loaded});
  ASSERT_EQ(load.exit_code, 0) << describe_run(load);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Checked through the library, so characters shown as text and bytes shown as escapes must
    // both have become the original bytes again.
    EXPECT_EQ(library_value(loaded, 1, 1, static_cast<uint32_t>(i + 1)),
              std::optional<bytes>(cases[i].value));
  }
  // Dumping the loaded file must give the same text, which also needs load to keep the order of
  // the attributes and not only their values.
  EXPECT_EQ(tool({"dump", "--text", loaded}).out, dump.out);
}

}  // namespace
