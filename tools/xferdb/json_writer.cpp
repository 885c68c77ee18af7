// SPDX-License-Identifier: MIT
#include "json_writer.h"

#include <cstdio>

#include "text_forms.h"

namespace xferdb_tool {

std::string json_quoted(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t length = utf8_sequence(p + i, n - i, cp);
    if (length == 0) cp = p[i];  // a byte that is not UTF-8: the character of its value
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || length == 0) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(cp));
      out += u;
    } else {
      out.append(text, i, length);
    }
    i += length == 0 ? 1 : length;
  }
  return out + "\"";
}

// In {"a":1,"b":2} the comma comes from key("b"); the number after it finds after_key_ set and
// adds nothing.
void json_writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ",";
    first_.back() = false;
  }
}

json_writer& json_writer::begin_object() {
  before_value();
  text_ += "{";
  first_.push_back(true);
  return *this;
}

json_writer& json_writer::end_object() {
  first_.pop_back();
  text_ += "}";
  return *this;
}

json_writer& json_writer::begin_array() {
  before_value();
  text_ += "[";
  first_.push_back(true);
  return *this;
}

json_writer& json_writer::end_array() {
  first_.pop_back();
  text_ += "]";
  return *this;
}

json_writer& json_writer::key(const char* name) {
  before_value();
  text_ += json_quoted(name) + ":";
  after_key_ = true;
  return *this;
}

json_writer& json_writer::string(const std::string& text) {
  before_value();
  text_ += json_quoted(text);
  return *this;
}

json_writer& json_writer::boolean(bool v) {
  before_value();
  text_ += v ? "true" : "false";
  return *this;
}

json_writer& json_writer::null() {
  before_value();
  text_ += "null";
  return *this;
}

}  // namespace xferdb_tool
