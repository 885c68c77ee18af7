// SPDX-License-Identifier: MIT
// Bytes shown as text: UTF-8 read strictly (the shortest form, no
// surrogates, nothing above U+10FFFF), and which characters are shown as
// themselves. Used by dump --text, get --text and the JSON output.
#ifndef XFERDB_TOOLS_TEXT_FORMS_H_
#define XFERDB_TOOLS_TEXT_FORMS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace xferdb_tool {

// The length of the UTF-8 sequence at p (at most n bytes there) and its code
// point; 0 when no valid sequence starts at p.
size_t utf8_sequence(const uint8_t* p, size_t n, uint32_t& code_point);

// Whether the n bytes are valid UTF-8 as a whole.
bool valid_utf8(const uint8_t* p, size_t n);

// Whether a character is shown as itself in text: not a control character
// (U+0000 to U+001F, U+007F to U+009F), not a line or paragraph separator,
// not a mark that reorders or hides the text around it (U+200B to U+200F,
// U+202A to U+202E, U+2060 to U+2069, U+FEFF).
bool shown_as_itself(uint32_t code_point);

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_TEXT_FORMS_H_
