// SPDX-License-Identifier: MIT
#include "dump_format.h"

#include <map>
#include <set>
#include <utility>

#include "cli.h"
#include "text_forms.h"
#include "xferdb/xferdb.h"

namespace xferdb_tool {
namespace {

const char kHexDigits[] = "0123456789abcdef";

// Takes both letter cases, though the encoders write lower case only. The -1 for any other
// character lets callers test for a bad digit with < 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at single spaces into at most `limit` fields; the last field takes
// the rest of the line as it stands.
std::vector<std::string> split_fields(const std::string& line, size_t limit) {
  std::vector<std::string> fields;
  size_t pos = 0;
  // Stops one field short of the limit, leaving the rest for the last one. With limit 5, the line
  // attribute 7 3 text "a b" gives attribute, 7, 3, text and "a b", its inner space kept. Two
  // spaces in a row produce an empty field.
  while (fields.size() + 1 < limit) {
    const size_t space = line.find(' ', pos);
    if (space == std::string::npos) break;
    fields.push_back(line.substr(pos, space - pos));
    pos = space + 1;
  }
  fields.push_back(line.substr(pos));
  return fields;
}

}  // namespace

std::string encode_hex(const uint8_t* data, size_t size) {
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High four bits first, then the low four: byte 0x3F becomes 3f.
    s.push_back(kHexDigits[data[i] >> 4]);
    s.push_back(kHexDigits[data[i] & 15]);
  }
  return s;
}

std::string encode_text(const uint8_t* data, size_t size) {
  // A value that is UTF-8 as a whole keeps its characters; in any other,
  // every byte outside printable ASCII is escaped.
  const bool utf8 = valid_utf8(data, size);
  std::string s;
  s.reserve(size + 2);
  s.push_back('"');
  for (size_t i = 0; i < size;) {
    const uint8_t c = data[i];
    uint32_t code_point = 0;
    // Only bytes from 0x80 up in a value that is valid as a whole are decoded; length 0 sends
    // everything else to the switch below. So one stray 0xFF in a value makes its bytes C3 A9 come
    // out as \xc3\xa9 rather than as one character.
    const size_t length = utf8 && c >= 0x80 ? utf8_sequence(data + i, size - i, code_point) : 0;
    if (length > 0 && shown_as_itself(code_point)) {
      s.append(reinterpret_cast<const char*>(data + i), length);
      i += length;
      continue;
    }
    if (length > 0) {
      // A control or hiding character: each of its bytes escaped.
      for (size_t k = 0; k < length; ++k) {
        s += "\\x";
        s.push_back(kHexDigits[data[i + k] >> 4]);
        s.push_back(kHexDigits[data[i + k] & 15]);
      }
      i += length;
      continue;
    }
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      // A line feed must never be written raw, since the dump is read line by line and a value has
      // to stay on its line.
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          s.push_back(static_cast<char>(c));
        } else {
          s += "\\x";
          s.push_back(kHexDigits[c >> 4]);
          s.push_back(kHexDigits[c & 15]);
        }
    }
    ++i;
  }
  s.push_back('"');
  return s;
}

bool decode_hex(const std::string& text, std::vector<uint8_t>& out, std::string& why) {
  out.clear();
  // An even length also guarantees that text[i + 1] in the loop exists.
  if (text.size() % 2 != 0) {
    why = "hex value has an odd number of digits";
    return false;
  }
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Columns count from 1 and name the first bad digit of the pair: for 0g, i is 0 and the high
      // digit is fine, so column 2 is reported. Pairs decoded before the failure stay in out.
      why = "hex value has a character that is not a hex digit at column " +
            std::to_string(hi < 0 ? i + 1 : i + 2) + " of the value";
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

bool decode_text(const std::string& text, std::vector<uint8_t>& out, std::string& why) {
  out.clear();
  // The size test comes first, so front() is never asked of an empty string. It also refuses a
  // lone quote.
  if (text.size() < 2 || text.front() != '"') {
    why = "text value must be in double quotes";
    return false;
  }
  size_t i = 1;
  for (;;) {
    if (i >= text.size()) {
      why = "text value has no closing quote";
      return false;
    }
    const char c = text[i];
    // This break leaves the loop with i on the closing quote, which the check after the loop
    // relies on. An escaped quote never gets here, because the escape branch steps over both its
    // characters.
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(static_cast<uint8_t>(c));
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      why = "text value ends inside an escape";
      return false;
    }
    const char e = text[i + 1];
    switch (e) {
      case '"': out.push_back('"'); i += 2; break;
      case '\\': out.push_back('\\'); i += 2; break;
      case 'n': out.push_back('\n'); i += 2; break;
      case 'r': out.push_back('\r'); i += 2; break;
      case 't': out.push_back('\t'); i += 2; break;
      case 'x': {
        // A missing character counts as a bad digit, so neither index reads past the end. In "\x4"
        // the closing quote stands where the second digit belongs and is refused; \x41 gives 4 *
        // 16 + 1 = 65.
        const int hi = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        const int lo = i + 3 < text.size() ? hex_value(text[i + 3]) : -1;
        if (hi < 0 || lo < 0) {
          why = "text value has \\x without two hex digits";
          return false;
        }
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 4;
        break;
      }
      default:
        why = std::string("text value has an unknown escape \\") + e;
        return false;
    }
  }
  if (i + 1 != text.size()) {
    why = "text value has characters after its closing quote";
    return false;
  }
  return true;
}

void dump_writer::begin() {
  // Failures are only remembered here and in the other writing methods; nothing is reported until
  // ok() is asked.
  if (std::fprintf(out_, "%s\n", kDumpVersionLine) < 0) failed_ = true;
}

void dump_writer::object(uint32_t type, uint32_t id) {
  ++objects_;
  if (std::fprintf(out_, "object %u %u\n", static_cast<unsigned>(type),
                   static_cast<unsigned>(id)) < 0) {
    failed_ = true;
  }
}

void dump_writer::attribute(uint32_t id, const uint8_t* data, size_t size) {
  ++attributes_;
  std::string line = "attribute " + std::to_string(id) + " " + std::to_string(size);
  if (text_) {
    line += " text " + encode_text(data, size);
  } else {
    line += " hex";
    // An empty value gets no trailing space, as in attribute 5 0 hex. parse_dump accepts the
    // missing fifth field as zero bytes.
    if (size > 0) line += " " + encode_hex(data, size);
  }
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) failed_ = true;
}

void dump_writer::end() {
  if (std::fprintf(out_, "end %llu %llu\n", static_cast<unsigned long long>(objects_),
                   static_cast<unsigned long long>(attributes_)) < 0) {
    failed_ = true;
  }
  // Buffered output may fail only when it is flushed, so ok() tells the whole result only after
  // end().
  if (std::fflush(out_) != 0) failed_ = true;
}

bool dump_writer::ok() const { return !failed_ && !std::ferror(out_); }

namespace {

// Reads one line without its end (LF or CR LF); false at the end of input.
bool read_line(std::FILE* in, std::string& line, bool& had_newline) {
  line.clear();
  had_newline = false;
  int c;
  // c is an int so that EOF stays distinct from every byte value, 0xFF included.
  while ((c = std::fgetc(in)) != EOF) {
    if (c == '\n') {
      had_newline = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  // A last line without a newline is still returned. A blank line is not mistaken for the end,
  // since c is then a line feed and not EOF.
  if (c == EOF && line.empty()) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

bool parse_dump(std::FILE* in, parsed_dump& out, size_t& error_line, std::string& error) {
  out.objects.clear();
  std::string line;
  bool had_newline = false;
  size_t number = 0;
  bool seen_version = false;
  bool seen_end = false;
  uint64_t attribute_count = 0;
  std::set<std::pair<uint32_t, uint32_t>> objects_seen;
  std::set<uint32_t> attributes_seen;  // of the current object
  // Captures by reference, so it reports the line current at the time of the call. It returns
  // false so that a check can end the parse in one statement. Objects read before the failure stay
  // in out.
  auto fail = [&](const std::string& message) {
    error_line = number;
    error = message;
    return false;
  };
  while (read_line(in, line, had_newline)) {
    // Blank and comment lines are counted too, so reported numbers match the file as an editor
    // shows it.
    ++number;
    if (!seen_version) {
      if (line == kDumpVersionLine) {
        seen_version = true;
        continue;
      }
      if (line.rfind("xferdb-dump ", 0) == 0) {
        // The prefix is 12 characters long, so substr(12) is the version text alone.
        return fail("dump version '" + line.substr(12) + "' is not known (this tool reads 1)");
      }
      return fail("not a dump: the first line must be '" + std::string(kDumpVersionLine) + "'");
    }
    // Comes after the version check and before the end check: comments and blank lines may follow
    // the end line but not precede the version line.
    if (line.empty() || line[0] == '#') continue;
    if (seen_end) return fail("text after the end line");
    // Four fields, one more than object and end lines have, make surplus text show up as a wrong
    // count instead of being glued to the last number. An attribute line needs five, the fifth
    // holding the value with its spaces.
    const std::vector<std::string> f = split_fields(line, line.rfind("attribute ", 0) == 0 ? 5 : 4);
    if (f[0] == "object") {
      if (f.size() != 3) return fail("an object line is 'object TYPE ID'");
      dumped_object o;
      if (!parse_u32(f[1], o.type)) return fail("object type '" + f[1] + "' is not a number from 0 to 4294967295");
      if (!parse_u32(f[2], o.id)) return fail("object id '" + f[2] + "' is not a number from 0 to 4294967295");
      // The set covers the whole dump, so a repeat is found however far apart the two lines are.
      if (!objects_seen.insert({o.type, o.id}).second) {
        return fail("object " + f[1] + " " + f[2] + " appears a second time");
      }
      o.line = number;
      out.objects.push_back(std::move(o));
      // Attribute ids need to be unique only within one object, so the next object starts afresh.
      attributes_seen.clear();
    } else if (f[0] == "attribute") {
      if (out.objects.empty()) return fail("an attribute line before any object line");
      if (f.size() < 4) return fail("an attribute line is 'attribute ID SIZE hex DIGITS' or 'attribute ID SIZE text \"TEXT\"'");
      dumped_attribute a;
      uint32_t size = 0;
      if (!parse_u32(f[1], a.id)) return fail("attribute id '" + f[1] + "' is not a number from 0 to 4294967295");
      if (a.id == 0 || a.id == ODB_ATTR_OBJECT) {
        return fail("attribute id " + f[1] + " is reserved (0 and 4294967295 name no attribute)");
      }
      if (!parse_u32(f[2], size)) return fail("attribute size '" + f[2] + "' is not a number from 0 to 4294967295");
      std::string why;
      if (f[3] == "hex") {
        if (!decode_hex(f.size() > 4 ? f[4] : std::string(), a.value, why)) return fail(why);
      } else if (f[3] == "text") {
        if (f.size() < 5) return fail("text value missing (write \"\" for an empty one)");
        if (!decode_text(f[4], a.value, why)) return fail(why);
      } else {
        return fail("value encoding '" + f[3] + "' is not 'hex' or 'text'");
      }
      // The size counts decoded bytes, not characters or digits: the text "\n" must say 1, the hex
      // value 0a0b must say 2.
      if (a.value.size() != size) {
        return fail("attribute " + f[1] + " says " + f[2] + " bytes but its value has " +
                    std::to_string(a.value.size()));
      }
      if (!attributes_seen.insert(a.id).second) {
        return fail("attribute " + f[1] + " appears a second time in one object");
      }
      a.line = number;
      out.objects.back().attributes.push_back(std::move(a));
      ++attribute_count;
    } else if (f[0] == "end") {
      uint32_t objects = 0, attributes = 0;
      if (f.size() != 3 || !parse_u32(f[1], objects) || !parse_u32(f[2], attributes)) {
        return fail("the end line is 'end OBJECTS ATTRIBUTES'");
      }
      // Two objects with three attributes between them need end 2 3, which exposes lines lost or
      // added in the middle.
      if (objects != out.objects.size() || attributes != attribute_count) {
        return fail("the end line counts " + f[1] + " objects and " + f[2] +
                    " attributes, the dump holds " + std::to_string(out.objects.size()) +
                    " and " + std::to_string(attribute_count));
      }
      // Reading goes on after the end line so that any later content is refused.
      seen_end = true;
    } else {
      return fail("unknown line kind '" + f[0] + "' (expected object, attribute or end)");
    }
  }
  // read_line returns false for a read error as well as for the end of input. Testing this first
  // keeps a failed read from being reported as an empty or cut dump.
  if (std::ferror(in)) {
    error_line = 0;
    error = "cannot read the dump (" + last_system_error() + ")";
    return false;
  }
  if (!seen_version) {
    error_line = 0;
    error = "the dump is empty";
    return false;
  }
  if (!seen_end) {
    error_line = number;
    error = "the dump ends without its end line (cut short?)";
    return false;
  }
  return true;
}

}  // namespace xferdb_tool
