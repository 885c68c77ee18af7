// SPDX-License-Identifier: MIT
// The dump: a line-oriented text form of a database's live objects and their
// attributes (see docs/dump-format.md).
//
//   xferdb-dump 1
//   object TYPE ID
//   attribute ATTRIBUTE SIZE hex HEXDIGITS
//   attribute ATTRIBUTE SIZE text "ESCAPED"
//   end OBJECTS ATTRIBUTES
//
// Objects come in walk order within each type, each followed by its
// attributes in the object's attribute-walk order. Numbers are decimal.
#ifndef XFERDB_TOOLS_DUMP_FORMAT_H_
#define XFERDB_TOOLS_DUMP_FORMAT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace xferdb_tool {

inline constexpr const char* kDumpVersionLine = "xferdb-dump 1";

// Value encodings.
std::string encode_hex(const uint8_t* data, size_t size);
// Quoted text: printable ASCII as itself except '"' and '\'; \" \\ \n \r \t;
// in a value that is valid UTF-8 as a whole, its other characters as
// themselves but for control characters and those that reorder or hide text
// (text_forms.h); every other byte as \xHH.
std::string encode_text(const uint8_t* data, size_t size);
// false with a reason on malformed input.
bool decode_hex(const std::string& text, std::vector<uint8_t>& out, std::string& why);
bool decode_text(const std::string& text, std::vector<uint8_t>& out, std::string& why);

// Writing a dump, line by line.
class dump_writer {
 public:
  dump_writer(std::FILE* out, bool text) : out_(out), text_(text) {}
  void begin();
  void object(uint32_t type, uint32_t id);
  void attribute(uint32_t id, const uint8_t* data, size_t size);
  void end();
  // Whether every write reached the stream.
  bool ok() const;

 private:
  std::FILE* out_;
  bool text_;
  uint64_t objects_ = 0;
  uint64_t attributes_ = 0;
  bool failed_ = false;
};

// A dump as read.
struct dumped_attribute {
  uint32_t id = 0;
  std::vector<uint8_t> value;
  size_t line = 0;
};
struct dumped_object {
  uint32_t type = 0;
  uint32_t id = 0;
  size_t line = 0;
  std::vector<dumped_attribute> attributes;  // attribute-walk order
};
struct parsed_dump {
  std::vector<dumped_object> objects;  // dump order: walk order within each type
};

// Reads a whole dump; on a malformed one returns false with the line number
// (1-based; 0 when the problem is the input as a whole) and a message.
bool parse_dump(std::FILE* in, parsed_dump& out, size_t& error_line, std::string& error);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_DUMP_FORMAT_H_
