// SPDX-License-Identifier: MIT
#include "text_forms.h"

namespace xferdb_tool {

// Decodes UTF-8 strictly and decides which characters may be shown raw. valid_utf8 advances by the
// length that utf8_sequence returns, so a 0 ends its walk as invalid. code_point is set only on
// success.
size_t utf8_sequence(const uint8_t* p, size_t n, uint32_t& code_point) {
  if (n == 0) return 0;
  const uint8_t lead = p[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  size_t length;
  uint32_t cp;
  uint32_t least;  // the smallest code point of this length: shorter forms are invalid
  // C0 and C1 could only begin overlong two-byte forms, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, and is refused; F4 90 80 80 gives 0x110000, past the
  // limit.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code_point = cp;
  return length;
}

bool valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint32_t cp;
    const size_t length = utf8_sequence(p + i, n - i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool shown_as_itself(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x2069) return false;
  return cp != 0xFEFF;
}

}  // namespace xferdb_tool
