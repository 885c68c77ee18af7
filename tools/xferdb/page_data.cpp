#include "page_data.h"

#include <charconv>
#include <cstdio>

namespace xferdb_tool {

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
  data_.damages.push_back({d.offset, d.resume, static_cast<uint32_t>(data_.records.size()),
                           d.description});
}

void append_base64(std::string& out, const uint8_t* p, size_t n) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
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
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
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
    char b[24];
    const auto end = std::to_chars(b, b + sizeof b, v).ptr;
    text.append(b, end);
  }
  void key(const char* name) {
    text += '"';
    text += name;
    text += "\":";
  }
  void comma_if(bool more) {
    if (more) text += ',';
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
  return attribute == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(attribute);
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
  for (const auto& [name, value] : counts) {
    j.key(name);
    j.number(static_cast<int64_t>(value));
    j.raw(",");
  }
  j.key("types");
  j.raw("[");
  for (auto it = f.objects_of_type.begin(); it != f.objects_of_type.end(); ++it) {
    j.comma_if(it != f.objects_of_type.begin());
    j.raw("[");
    j.numbers({it->first, static_cast<int64_t>(it->second)});
    j.raw("]");
  }
  j.raw("],");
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

  j.key("free");
  j.raw("[");
  for (auto it = f.deleted_by_size.begin(); it != f.deleted_by_size.end(); ++it) {
    j.comma_if(it != f.deleted_by_size.begin());
    j.raw("[");
    j.numbers({it->first, static_cast<int64_t>(it->second.first),
               static_cast<int64_t>(it->second.second)});
    j.raw("]");
  }
  j.raw("],");

  j.key("problems");
  j.raw("[");
  for (size_t i = 0; i < d.problems.size(); ++i) {
    const file_problem& p = d.problems[i];
    j.comma_if(i > 0);
    j.raw(p.error ? "[1," : "[0,");
    j.number(p.offset);
    j.text += "," + json_string(p.text) + "," + json_string(p.detail) + "]";
  }
  j.raw("],");

  // Six numbers a record: header_size, data_size, flags, type, id, attribute.
  j.key("records");
  j.raw("[");
  for (size_t i = 0; i < d.records.size(); ++i) {
    const page_record& r = d.records[i];
    j.comma_if(i > 0);
    j.numbers({r.header_size, r.data_size, r.flags, r.type, r.id, attribute_field(r.attribute)});
  }
  j.raw("],");

  j.key("damage");
  j.raw("[");
  for (size_t i = 0; i < d.damages.size(); ++i) {
    const page_damage& g = d.damages[i];
    j.comma_if(i > 0);
    j.raw("[");
    j.numbers({g.offset, g.resume, g.next_record});
    j.text += "," + json_string(g.description) + "]";
  }
  j.raw("],");

  // Per type: [type, zero-id flag, [object record, attribute count, its
  // attribute records...]...]; the values follow in the same order.
  j.key("object_lists");
  j.raw("[");
  for (size_t t = 0; t < d.types.size(); ++t) {
    const page_type& type = d.types[t];
    j.comma_if(t > 0);
    j.raw("[");
    j.number(type.type);
    j.raw(type.zero_id_attributes ? ",1,[" : ",0,[");
    bool first = true;
    for (const page_object& o : type.objects) {
      j.comma_if(!first);
      first = false;
      j.number(o.record);
      j.raw(",");
      j.number(static_cast<int64_t>(o.attributes.size()));
      for (const uint32_t a : o.attributes) {
        j.raw(",");
        j.number(a);
      }
    }
    j.raw("]]");
  }
  j.raw("],");
  j.key("values");
  j.raw("[");
  size_t start = 0;
  for (size_t i = 0; i < d.value_ends.size(); ++i) {
    j.comma_if(i > 0);
    j.text += '"';
    append_base64(j.text, d.value_bytes.data() + start, d.value_ends[i] - start);
    j.text += '"';
    start = d.value_ends[i];
  }
  j.raw("]}");
  return std::move(j.text);
}

}  // namespace xferdb_tool
