// SPDX-License-Identifier: MIT
// The JSON documents that stat, check and ls print with --json (their
// fields are described in docs/tool-json.md): objects, arrays, numbers as
// numbers, strings escaped. A string that is not valid UTF-8 has each byte
// that does not fit written as the character of that byte's value
// (U+0080 to U+00FF), so that the document stays valid JSON.
#ifndef XFERDB_TOOLS_JSON_WRITER_H_
#define XFERDB_TOOLS_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace xferdb_tool {

class json_writer {
 public:
  json_writer& begin_object();
  json_writer& end_object();
  json_writer& begin_array();
  json_writer& end_array();
  // The name of the next value in the object being written.
  json_writer& key(const char* name);
  template <typename Integer>
  json_writer& number(Integer v) {
    static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
    before_value();
    text_ += std::to_string(v);
    return *this;
  }
  json_writer& string(const std::string& text);
  json_writer& boolean(bool v);
  json_writer& null();

  // The document, with a newline at its end.
  std::string text() const { return text_ + "\n"; }

 private:
  void before_value();
  std::string text_;
  std::vector<bool> first_;  // per open object or array: no member written yet
  bool after_key_ = false;
};

// A JSON string literal of the text (see above for bytes that are not UTF-8).
std::string json_quoted(const std::string& text);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_JSON_WRITER_H_
