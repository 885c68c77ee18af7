// SPDX-License-Identifier: MIT
#include "xferdb/platform/text_encoding.h"

#include <cstdint>

namespace odb {

std::size_t odb_utf16_length(const char16_t* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool odb_utf8_to_utf16(const char* in, char16_t* out, std::size_t capacity) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  std::size_t n = 0;
  auto put = [&](char16_t unit) {
    if (n + 1 >= capacity) return false;  // keep room for the terminator
    out[n++] = unit;
    return true;
  };
  while (*p != 0) {
    uint32_t c = *p++;
    int extra;
    uint32_t min;
    if (c < 0x80) {
      extra = 0;
      min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      min = 0x80;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
      c &= 0x07;
    } else {
      return false;
    }
    for (int i = 0; i < extra; ++i) {
      // A terminator fails this test before p moves past it, so a sequence cut short never reads
      // beyond the text.
      if ((*p & 0xC0) != 0x80) return false;  // also stops at the terminator
      c = (c << 6) | (*p++ & 0x3F);
    }
    // The bytes C0 80 decode to 0, below the min of 0x80 for two bytes, and are refused.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c >= 0x10000) {
      // For U+1F600 this leaves 0xF600, whose upper bits 0x3D give 0xD83D and lower bits 0x200
      // give 0xDE00.
      c -= 0x10000;
      if (!put(static_cast<char16_t>(0xD800 + (c >> 10)))) return false;
      if (!put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)))) return false;
    } else if (!put(static_cast<char16_t>(c))) {
      return false;
    }
  }
  // Only empty text gets here with no capacity, since put has refused anything longer.
  if (capacity == 0) return false;
  out[n] = 0;
  return true;
}

bool odb_utf16_to_utf8(const char16_t* in, char* out, std::size_t capacity) {
  std::size_t n = 0;
  auto put = [&](uint32_t byte) {
    if (n + 1 >= capacity) return false;  // keep room for the terminator
    out[n++] = static_cast<char>(byte);
    return true;
  };
  for (std::size_t i = 0; in[i] != 0; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // After a final high surrogate this reads the terminator, which fails the range test below.
      const uint32_t low = in[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    bool ok;
    if (c < 0x80) {
      ok = put(c);
    } else if (c < 0x800) {
      ok = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      ok = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    } else {
      ok = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
           put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    }
    if (!ok) return false;
  }
  if (capacity == 0) return false;
  out[n] = 0;
  return true;
}

}  // namespace odb
