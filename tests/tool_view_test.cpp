// SPDX-License-Identifier: MIT
// xferdb view, run as a program: the page's structure for hand-built files
// (its one data block, which no value can end, and the data in it read back:
// figures, problems as check reports them, records, objects in walk order,
// values byte for byte), and the command's errors and exit codes. The page
// as a browser draws it is tested in tests/browser/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_process.h"

using namespace odb_test;

namespace {

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// --- A small JSON reader, enough for the page's data --------------------------

struct json {
  enum kind_t { null, boolean, number, string, array, object } kind = null;
  double num = 0;
  std::string str;
  std::vector<json> items;
  std::map<std::string, json> fields;

  // An absent name, or a lookup on a value that is no object, gives one shared null value whose
  // number is 0 and whose text and items are empty. Lookups can therefore be chained without a
  // check at each step.
  const json& operator[](const std::string& name) const {
    static const json missing;
    const auto it = fields.find(name);
    return it == fields.end() ? missing : it->second;
  }
  const json& operator[](size_t i) const { return items.at(i); }
  size_t size() const { return items.size(); }
  int64_t i64() const { return static_cast<int64_t>(num); }
};

// Reads by recursive descent: value() looks at the next character, picks the kind and calls itself
// for members and elements. The methods share the cursor p_ and return false at the first error,
// which leaves the cursor and the output half way. The text is held by reference and must outlive
// the reader.
class json_reader {
 public:
  explicit json_reader(const std::string& text) : s_(text) {}
  bool read(json& out) {
    if (!value(out)) return false;
    space();
    return p_ == s_.size();
  }

 private:
  void space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  bool literal(const char* word) {
    const std::string w(word);
    if (s_.compare(p_, w.size(), w) != 0) return false;
    p_ += w.size();
    return true;
  }
  // Needs p_ inside the text, which both callers test first. It appends to out, so out has to come
  // in empty.
  bool text(std::string& out) {
    if (s_[p_++] != '"') return false;
    while (p_ < s_.size() && s_[p_] != '"') {
      const char c = s_[p_++];
      // JSON wants control characters escaped. The cast matters where char is signed: a UTF-8 byte
      // above 0x7F would be negative there and be refused as well.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) return false;
      const char e = s_[p_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (p_ + 4 > s_.size()) return false;
          const unsigned long u = std::strtoul(s_.substr(p_, 4).c_str(), nullptr, 16);
          p_ += 4;
          if (u >= 0x80) return false;  // the page's data escapes ASCII alone
          out += static_cast<char>(u);
          break;
        }
        default: return false;
      }
    }
    // The loop ends at the closing quote or at the end of the text. The old p_ is compared, so
    // only a quote gives true, and the cursor ends up behind it.
    return p_++ < s_.size();
  }
  bool value(json& out) {
    space();
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '{') {
      out.kind = json::object;
      ++p_;
      space();
      if (p_ < s_.size() && s_[p_] == '}') return ++p_, true;
      for (;;) {
        space();
        std::string name;
        if (p_ >= s_.size() || !text(name)) return false;
        space();
        if (p_ >= s_.size() || s_[p_++] != ':') return false;
        if (!value(out.fields[name])) return false;
        space();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == '}') return ++p_, true;
        if (s_[p_++] != ',') return false;
      }
    }
    if (c == '[') {
      out.kind = json::array;
      ++p_;
      space();
      if (p_ < s_.size() && s_[p_] == ']') return ++p_, true;
      for (;;) {
        // The element is read in place. The reference stays valid because the nested call adds
        // only to the element's own items, not to this vector.
        if (!value(out.items.emplace_back())) return false;
        space();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == ']') return ++p_, true;
        if (s_[p_++] != ',') return false;
      }
    }
    if (c == '"') {
      out.kind = json::string;
      return text(out.str);
    }
    if (literal("null")) return true;
    if (literal("true") || literal("false")) {
      out.kind = json::boolean;
      // literal() has moved p_ behind the word, and both words end in 'e'; the letter before it is
      // 'u' in true and 's' in false.
      out.num = s_[p_ - 1] == 'e' && s_[p_ - 2] == 'u' ? 1 : 0;
      return true;
    }
    char* end = nullptr;
    out.kind = json::number;
    out.num = std::strtod(s_.c_str() + p_, &end);
    // strtod leaves end at the start when it finds no number, which is how an unknown character,
    // or the ']' in "[1,]", is refused.
    if (end == s_.c_str() + p_) return false;
    p_ = static_cast<size_t>(end - s_.c_str());
    return true;
  }

  const std::string& s_;
  size_t p_ = 0;
};

// Each character adds six bits at the low end, and a byte is taken once eight are waiting. In
// "aGk=" the values 26 and 6 make 1670, which shifted right by 4 is 104, 'h'; 36 then completes
// 105, 'i', and '=' ends the text.
bytes from_base64(const std::string& text) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bytes out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const size_t v = digits.find(c);
    if (v == std::string::npos) {
      ADD_FAILURE() << "not base64: " << text;
      return out;
    }
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

// The page split into what the tests look at.
struct page {
  std::string html;
  std::string data_text;  // the data block's content
  json data;
};

const char kDataOpen[] = "<script type=\"application/json\" id=\"xferdb-data\">";

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool.empty()) GTEST_SKIP() << "the tool is not built";
  }
  process_result tool(const std::vector<std::string>& args) {
    process_result r = run_process(kTool, args, dir_.path());
    EXPECT_TRUE(r.started) << "cannot start " << kTool;
    return r;
  }
  std::string write(const std::string& name, const bytes& content) {
    const std::string path = dir_.file(name);
    write_file(path, content);
    return path;
  }
  // Runs view on the image and reads the page back; fails the test when the
  // data block is not one JSON text that only the page's own tag ends.
  page view(const bytes& image, const std::string& name = "db.xdb") {
    const std::string db = write(name, image);
    const std::string out = dir_.file("page.html");
    const process_result r = tool({"view", "--force", db, out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    page p;
    const bytes html = read_file(out);
    p.html.assign(html.begin(), html.end());
    const size_t open = p.html.find(kDataOpen);
    EXPECT_NE(open, std::string::npos);
    // The ASSERT macros need a function returning void, so the failure noted above is followed by
    // a plain return, with data left empty.
    if (open == std::string::npos) return p;
    const size_t start = open + sizeof kDataOpen - 1;
    // The first closing tag ends the cut, as it would in a browser. Were one inside the data, the
    // text would be cut short and the JSON reader would refuse it.
    const size_t end = p.html.find("</script>", start);
    p.data_text = p.html.substr(start, end - start);
    EXPECT_TRUE(json_reader(p.data_text).read(p.data)) << p.data_text.substr(0, 400);
    return p;
  }

  scratch_dir dir_;
};

// A file with a little of everything an open accepts: two types, a value of
// every byte, values that are HTML and script, an empty value, a free slot,
// an object without attributes, and two things check warns of (a record
// header_size of 30 and attributes without their object).
bytes mixed_image(const bytes& every_byte, const std::string& script, const std::string& markup) {
  // 0xEE fills the header out to its header_size of 30, and the two data bytes "ok" follow. A
  // reader that steps over a fixed 22 bytes would take the filler for data.
  bytes long_header = record_header(5, 9, 3, 2, 0, 30);
  long_header.resize(30, 0xEE);
  long_header.push_back('o');
  long_header.push_back('k');
  return concat({new_file_header(),
                 record(2, 1, 0xFFFFFFFF, {}),
                 record(2, 1, 10, every_byte),
                 record(2, 1, 11, as_bytes(script)),
                 record(0, 0, 0, bytes(7, 0), 1),
                 record(2, 7, 0xFFFFFFFF, {}),
                 record(2, 7, 4, as_bytes(markup)),
                 record(2, 7, 5, {}),
                 record(3, 1, 0xFFFFFFFF, {}),
                 long_header,
                 record(0, 0, 0, bytes(7, 0), 1),
                 record(0, 0, 0, bytes(2, 0), 1)});
}

// Compares one image with figures counted by hand, with the output of check and with a separate
// walk of the records. The indexes below rely on the record order in mixed_image: 0 is object (2,
// 1), 1 and 2 its attributes, 3 free, 4 object (2, 7), 5 and 6 its attributes, 7 object (3, 1), 8
// the attribute of the absent (5, 9), 9 and 10 free.
TEST_F(ViewTest, ThePageHoldsTheFileAsCheckAndTheLibrarySeeIt) {
  bytes every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<uint8_t>(i);
  const std::string script = "</script><script>alert('from the file')</script><!--";
  const std::string markup = "<img src=x onerror=\"alert(2)\">&amp;\"\\";
  const bytes image = mixed_image(every_byte, script, markup);
  const page p = view(image);
  const json& d = p.data;

  // One data block and the page's own script: nothing from the file can
  // close the block, open a comment or add markup.
  EXPECT_EQ(count_of(p.html, "<script"), 2u);
  EXPECT_EQ(count_of(p.html, "</script>"), 2u);
  for (const char* raw : {"<", ">", "&"}) {
    EXPECT_FALSE(contains(p.data_text, raw)) << "raw " << raw << " in the data block";
  }
  // '(' is not a base64 digit, so an encoded value cannot show this text; finding it would mean
  // that a value was written raw.
  EXPECT_FALSE(contains(p.html, "alert("));

  // The summary's figures.
  EXPECT_EQ(d["length"].i64(), static_cast<int64_t>(image.size()));
  EXPECT_EQ(d["signature"].str, "Morvanel Xfer DB");
  EXPECT_EQ(d["header_size"].i64(), 148);
  EXPECT_EQ(d["version"].i64(), 0x0100);
  const json& f = d["figures"];
  EXPECT_EQ(f["records"].i64(), 11);
  EXPECT_EQ(f["live"].i64(), 8);
  EXPECT_EQ(f["deleted"].i64(), 3);
  // Each free slot counts with its 22-byte header: 22 + 7 twice and 22 + 2, 82 in all.
  EXPECT_EQ(f["deleted_bytes"].i64(), 29 + 29 + 24);
  EXPECT_EQ(f["objects"].i64(), 3);
  EXPECT_EQ(f["attributes"].i64(), 5);
  EXPECT_EQ(f["attribute_bytes"].i64(),
            static_cast<int64_t>(256 + script.size() + markup.size() + 0 + 2));
  // Attribute 3 of (5, 9) has no object record. It still counts among the five attributes, and its
  // two bytes in their total, but type 5 is not among the types.
  EXPECT_EQ(f["orphans"].i64(), 1);
  ASSERT_EQ(f["types"].size(), 2u);
  EXPECT_EQ(f["types"][0][0].i64(), 2);
  EXPECT_EQ(f["types"][0][1].i64(), 2);
  EXPECT_EQ(f["types"][1][0].i64(), 3);
  EXPECT_EQ(f["largest"][0].i64(), 256);
  EXPECT_EQ(f["largest"][4].i64(), 148 + 22);
  ASSERT_EQ(d["free"].size(), 2u);  // data sizes 2 and 7
  // An entry is the data size, the number of slots and their bytes with headers: 7, 2 and 2 * 29 =
  // 58.
  EXPECT_EQ(d["free"][1][0].i64(), 7);
  EXPECT_EQ(d["free"][1][1].i64(), 2);
  EXPECT_EQ(d["free"][1][2].i64(), 58);

  // Every problem check reports, in its order and words.
  const std::string db = dir_.file("db.xdb");
  const process_result check = tool({"check", db});
  std::string from_page;
  for (const json& problem : d["problems"].items) {
    from_page += std::string(problem[0].i64() ? "error" : "warning") + " at offset " +
                 std::to_string(problem[1].i64()) + ": " + problem[2].str + "\n";
  }
  std::string from_check;
  for (size_t at = 0; at < check.out.size();) {
    const size_t end = check.out.find('\n', at);
    const std::string line = check.out.substr(at, end - at);
    // Drops what the page's problem list does not hold: the file size, the totals, the open's
    // answer and the indented detail below an error.
    if (line.rfind("warning at", 0) == 0 || line.rfind("error at", 0) == 0) from_check += line + "\n";
    at = end + 1;
  }
  // Keeps the comparison below from passing with both texts empty.
  EXPECT_EQ(d["problems"].size(), 2u);
  EXPECT_EQ(from_page, from_check);

  // The records in file order, their offsets following one from another.
  const json& records = d["records"];
  // The page keeps the records as one flat array with six numbers each, so record i starts at 6 *
  // i.
  ASSERT_EQ(records.size(), 11u * 6);
  const file_walk walk = walk_records(image);
  ASSERT_EQ(walk.records.size(), 11u);
  for (size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    const odb::odb_record_entry& h = walk.records[i];
    EXPECT_EQ(records[6 * i].i64(), h.header_size);
    EXPECT_EQ(records[6 * i + 1].i64(), h.data_size);
    EXPECT_EQ(records[6 * i + 2].i64(), h.flags);
    EXPECT_EQ(records[6 * i + 3].i64(), h.object_type);
    EXPECT_EQ(records[6 * i + 4].i64(), h.object_id);
    // The attribute id 0xFFFFFFFF of an object record is -1 in the page. The int64_t keeps that -1
    // signed; beside a uint32_t it would turn into 4294967295.
    EXPECT_EQ(records[6 * i + 5].i64(), h.attribute_id == 0xFFFFFFFFu ? -1 : int64_t{h.attribute_id});
  }
  EXPECT_EQ(d["damage"].size(), 0u);

  // The objects in the library's walk order (nearest the end first), each
  // with its attribute records in walk order, and their values byte for byte.
  const json& lists = d["object_lists"];
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0][0].i64(), 2);
  // (2, 7): attribute 5, then 4; (2, 1): attribute 11, then 10.
  const std::vector<int64_t> type2 = {4, 2, 6, 5, 0, 2, 2, 1};
  const json& flat = lists[0][2];
  ASSERT_EQ(flat.size(), type2.size());
  for (size_t i = 0; i < type2.size(); ++i) EXPECT_EQ(flat[i].i64(), type2[i]) << i;
  EXPECT_EQ(lists[1][0].i64(), 3);
  ASSERT_EQ(lists[1][2].size(), 2u);
  EXPECT_EQ(lists[1][2][0].i64(), 7);
  EXPECT_EQ(lists[1][2][1].i64(), 0);
  const json& values = d["values"];
  // One value for each attribute record in the lists, in list order: records 6, 5, 2 and 1. The
  // attribute without an object is in no list, so its value is absent.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(from_base64(values[0].str), bytes{});
  EXPECT_EQ(from_base64(values[1].str), as_bytes(markup));
  EXPECT_EQ(from_base64(values[2].str), as_bytes(script));
  EXPECT_EQ(from_base64(values[3].str), every_byte);
}

TEST_F(ViewTest, NamesAndLongValuesStayInsideTheirFields) {
  // A value longer than the page keeps: its first bytes, its whole size.
  bytes long_value(10000);
  for (size_t i = 0; i < long_value.size(); ++i) long_value[i] = static_cast<uint8_t>(i * 7);
  const bytes image = concat({new_file_header(), record(1, 1, 0xFFFFFFFF, {}), record(1, 1, 2, long_value)});
#ifdef _WIN32
  // Windows allows no '<' or '>' in a file name, so only '&' and the quote are tried there.
  const std::string name = "a&b'quote.xdb";
#else
  const std::string name = "<!--a&b<script>x.xdb";
#endif
  const page p = view(image, name);
  EXPECT_EQ(p.data["file"].str, dir_.file(name));
  EXPECT_FALSE(contains(p.data_text, "<"));
  EXPECT_FALSE(contains(p.data_text, "&"));
  // The limit is read from the page, so another limit between 1 and 9999 needs no change here. The
  // asserts stop the test before begin() + kept could leave long_value.
  const int64_t kept = p.data["value_bytes_kept"].i64();
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, 10000);
  EXPECT_EQ(from_base64(p.data["values"][0].str),
            bytes(long_value.begin(), long_value.begin() + kept));
  EXPECT_EQ(p.data["records"][6 + 1].i64(), 10000);
}

TEST_F(ViewTest, ObjectZeroIsListedWithoutTheAttributesNoCallCanReadApart) {
  // A context of id 0 stands for every object of its type.
  const bytes image = concat({new_file_header(), record(6, 0, 0xFFFFFFFF, {}), record(6, 0, 1, as_bytes("a")),
                              record(6, 3, 0xFFFFFFFF, {}), record(6, 3, 1, as_bytes("bc"))});
  const page p = view(image);
  const json& list = p.data["object_lists"][0];
  EXPECT_EQ(list[0].i64(), 6);
  EXPECT_EQ(list[1].i64(), 1);  // its object 0 has attributes
  // Record 2 is object 3 with one attribute, in record 3. Record 0 is object 0, listed with a
  // count of 0 although record 1 belongs to it.
  const std::vector<int64_t> flat = {2, 1, 3, 0, 0};  // (6, 3) with its attribute; (6, 0) alone
  ASSERT_EQ(list[2].size(), flat.size());
  for (size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(list[2][i].i64(), flat[i]) << i;
  ASSERT_EQ(p.data["values"].size(), 1u);
  EXPECT_EQ(from_base64(p.data["values"][0].str), as_bytes("bc"));
}

TEST_F(ViewTest, RefusedInputsAndOutputsAreNamedWithTheirExitCodes) {
  const bytes good = concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {})});
  const std::string db = write("db.xdb", good);
  bytes torn = good;
  torn.resize(torn.size() - 5);
  const std::string damaged = write("torn.xdb", torn);
  bytes foreign = good;
  foreign[0] = 'm';
  const std::string not_db = write("foreign.xdb", foreign);
  const std::string existing = write("existing.html", as_bytes("keep me"));
  const std::string out = dir_.file("out.html");

  struct run_case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> messages;  // in stderr
  };
  const run_case cases[] = {
      {{"view", damaged, out}, 2, {damaged, "ODB_E_READ", "xferdb check", "xferdb salvage"}},
      // No file header to start from: salvage would have nothing to give.
      {{"view", not_db, out}, 2, {not_db, "ODB_E_BAD_FORMAT", "xferdb check tells more"}},
      {{"view", dir_.file("missing.xdb"), out}, 2, {"missing.xdb"}},
      {{"view", db, existing}, 4, {"exists already", "--force"}},
      {{"view", db, db}, 4, {"is the input"}},
      {{"view", db}, 64, {"view takes a FILE and an OUT"}},
      {{"view", "--text", db, out}, 64, {"unknown option '--text'"}},
  };
  for (const run_case& c : cases) {
    const process_result r = tool(c.args);
    SCOPED_TRACE(c.args.back() + ": exit " + std::to_string(r.exit_code) + "\n" + r.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    for (const std::string& m : c.messages) EXPECT_TRUE(contains(r.err, m)) << m;
    EXPECT_FALSE(file_exists(out));
  }
  EXPECT_EQ(read_file(existing), as_bytes("keep me"));
  EXPECT_EQ(read_file(db), good);

  const process_result forced = tool({"view", "--force", "--quiet", db, existing});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_TRUE(contains(forced.out, "1 record, 1 object, a page of "));
  const bytes html = read_file(existing);
  EXPECT_TRUE(contains(std::string(html.begin(), html.end()), "<!DOCTYPE html>"));
}

}  // namespace
