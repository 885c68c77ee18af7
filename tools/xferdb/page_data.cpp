// SPDX-License-Identifier: MIT
#include "page_data.h"

#include <charconv>
#include <cstdio>

namespace xferdb_tool {

// Collects one walk over a file and writes the result as JSON. page_walker passes each record and
// damaged stretch to the figures and the problem finder, then stores a compact copy; the finder's
// sink appends to data.problems, so the page_data must outlive the walker. page_json() writes it
// all in a fixed order, text through json_string() and values through append_base64(), and expects
// the walk, the types and the values to be complete by then.
page_walker::page_walker(raw_file& file, page_data& data)
    : data_(data), problems_(file, [&data](const file_problem& p) { data.problems.push_back(p); }) {}

void page_walker::record(const raw_record& r) {
  data_.figures.record(r);
  problems_.record(r);
  page_record p;
  p.header_size = r.header.header_size;
  p.flags = r.header.flags;
  p.data_size = r.header.data_size;
  p.type = r.header.object_type;
  p.id = r.header.object_id;
  p.attribute = r.header.attribute_id;
  data_.records.push_back(p);
}

void page_walker::damaged(const damage& d) {
  data_.figures.damaged(d);
  problems_.damaged(d);
  // The number of records so far is the index the next one will get: after five records a stretch
  // stores next_record 5. For a stretch at the end of the file this is one past the last record.
  data_.damages.push_back({d.offset, d.resume, static_cast<uint32_t>(data_.records.size()),
                           d.description});
}

void append_base64(std::string& out, const uint8_t* p, size_t n) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Rounds up to whole groups of three bytes, each giving four characters: 4 bytes need 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form a 24-bit number, cut into four 6-bit digits: 4D 61 6E gives 19, 22, 5 and
    // 46, written TWFu.
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left. The missing bits count as zero and '=' fills the group: 4D alone
  // gives TQ==, and 4D 61 gives TWE=.
  if (i < n) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // char may be signed; without the cast, bytes from 0x80 up could compare as less than 0x20 and
    // be escaped as control characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
          // Room for the backslash, the u, four digits and the terminator, seven in all.
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

namespace {

// Appends numbers and punctuation to one growing text.
struct json_out {
  std::string text;
  void raw(const char* s) { text += s; }
  void number(int64_t v) {
    // The longest int64_t takes 20 characters with its sign. to_chars writes no terminator, so the
    // returned end marks the length.
    char b[24];
    const auto end = std::to_chars(b, b + sizeof b, v).ptr;
    text.append(b, end);
  }
  // The name is written unescaped, so it must hold no quote, backslash or control character.
  void key(const char* name) {
    text += '"';
    text += name;
    text += "\":";
  }
  void comma_if(bool more) {
    if (more) text += ',';
  }
  // "name":[...]: write(item) for each of items, with commas between, then
  // `end` (the closing bracket and what follows it).
  template <typename Items, typename Write>
  void list(const char* name, const Items& items, Write write, const char* end = "],") {
    key(name);
    raw("[");
    bool first = true;
    for (const auto& item : items) {
      comma_if(!first);
      first = false;
      write(item);
    }
    raw(end);
  }
  // The numbers joined by commas.
  void numbers(std::initializer_list<int64_t> values) {
    bool first = true;
    for (const int64_t v : values) {
      comma_if(!first);
      first = false;
      number(v);
    }
  }
};

// Object records carry attribute id 0xFFFFFFFF; -1 is shorter.
int64_t attribute_field(uint32_t attribute) {
  return attribute == ODB_ATTR_OBJECT ? -1 : static_cast<int64_t>(attribute);
}

}  // namespace

std::string page_json(const page_data& d) {
  json_out j;
  const file_figures& f = d.figures;
  j.raw("{");
  j.key("format");
  j.raw("1,");
  j.key("file");
  j.text += json_string(d.file_name) + ",";
  j.key("length");
  j.number(d.length);
  j.raw(",");
  j.key("signature");
  // The explicit length keeps all bytes of the signature, zero bytes included, where a plain C
  // string would stop at the first.
  j.text += json_string(std::string(reinterpret_cast<const char*>(d.header.signature),
                                    sizeof d.header.signature)) + ",";
  j.key("header_size");
  j.number(d.header.header_size);
  j.raw(",");
  j.key("version");
  j.number(d.header.version);
  j.raw(",");
  j.key("value_bytes_kept");
  j.number(page_data::kValueBytesKept);
  j.raw(",");

  j.key("figures");
  j.raw("{");
  const std::pair<const char*, uint64_t> counts[] = {
      {"records", f.records},       {"live", f.live},
      {"deleted", f.deleted},       {"deleted_bytes", f.deleted_bytes},
      {"objects", f.objects()},     {"attributes", f.attributes},
      {"attribute_bytes", f.attribute_bytes}, {"orphans", f.orphans()},
  };
  // A comma can follow each count because "types" and "largest" come after them in the same
  // object.
  for (const auto& [name, value] : counts) {
    j.key(name);
    j.number(static_cast<int64_t>(value));
    j.raw(",");
  }
  j.list("types", f.objects_of_type, [&](const auto& type) {
    j.raw("[");
    // The count is cast because braces reject the narrowing from uint64_t to int64_t; the 32-bit
    // type converts without loss.
    j.numbers({type.first, static_cast<int64_t>(type.second)});
    j.raw("]");
  });
  j.key("largest");
  if (f.has_largest) {
    const odb::odb_record_header& h = f.largest.header;
    j.raw("[");
    j.numbers({h.data_size, h.object_type, h.object_id, h.attribute_id, f.largest.offset});
    j.raw("]");
  } else {
    j.raw("null");
  }
  j.raw("},");

  j.list("free", f.deleted_by_size, [&](const auto& slots) {
    j.raw("[");
    j.numbers({slots.first, static_cast<int64_t>(slots.second.first),
               static_cast<int64_t>(slots.second.second)});
    j.raw("]");
  });

  j.list("problems", d.problems, [&](const file_problem& p) {
    j.raw(p.error ? "[1," : "[0,");
    j.number(p.offset);
    j.text += "," + json_string(p.text) + "," + json_string(p.detail) + "]";
  });

  // Six numbers a record: header_size, data_size, flags, type, id, attribute.
  j.list("records", d.records, [&](const page_record& r) {
    // The numbers are not bracketed per record, so the array is flat and record n starts at index
    // 6n. Adding a field here changes that step for whoever reads it.
    j.numbers({r.header_size, r.data_size, r.flags, r.type, r.id, attribute_field(r.attribute)});
  });

  j.list("damage", d.damages, [&](const page_damage& g) {
    j.raw("[");
    j.numbers({g.offset, g.resume, g.next_record});
    j.text += "," + json_string(g.description) + "]";
  });

  // Per type: [type, zero-id flag, [object record, attribute count, its
  // attribute records...]...]; the values follow in the same order.
  j.list("object_lists", d.types, [&](const page_type& type) {
    j.raw("[");
    j.number(type.type);
    j.raw(type.zero_id_attributes ? ",1,[" : ",0,[");
    bool first = true;
    for (const page_object& o : type.objects) {
      j.comma_if(!first);
      first = false;
      j.number(o.record);
      j.raw(",");
      // The count tells a reader where the next object begins, as the list is flat: object record
      // 7 with attribute records 8 and 9 adds 7,2,8,9.
      j.number(static_cast<int64_t>(o.attributes.size()));
      for (const uint32_t a : o.attributes) {
        j.raw(",");
        j.number(a);
      }
    }
    j.raw("]]");
  });
  // start is captured by reference and moves along with the list: ends of 4 and 10 cut out bytes 0
  // to 3 and 4 to 9. The ends must not decrease, since the length is an unsigned difference; two
  // equal ends give an empty string.
  size_t start = 0;
  j.list(
      "values", d.value_ends,
      [&](size_t value_end) {
        j.text += '"';
        append_base64(j.text, d.value_bytes.data() + start, value_end - start);
        j.text += '"';
        start = value_end;
      },
      "]}");
  return std::move(j.text);
}

}  // namespace xferdb_tool
