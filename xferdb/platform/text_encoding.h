// SPDX-License-Identifier: MIT
// Strict conversions between UTF-8 and UTF-16, for the platform layer of
// systems whose file names are UTF-8.
//
// Ill-formed input (overlong forms, encoded surrogates, values above
// U+10FFFF, truncated sequences, unpaired surrogates) is refused rather than
// replaced, so no file is ever opened under a substitute name.
#ifndef XFERDB_PLATFORM_TEXT_ENCODING_H_
#define XFERDB_PLATFORM_TEXT_ENCODING_H_

#include <cstddef>

namespace odb {

// Converts zero-terminated UTF-8 into zero-terminated UTF-16 in out, which
// holds capacity units (terminator included). Returns false when the text is
// ill-formed or does not fit; out is then unspecified.
bool odb_utf8_to_utf16(const char* in, char16_t* out, std::size_t capacity);

// Converts zero-terminated UTF-16 into zero-terminated UTF-8 in out, which
// holds capacity bytes (terminator included). Returns false when the text
// holds an unpaired surrogate or does not fit.
bool odb_utf16_to_utf8(const char16_t* in, char* out, std::size_t capacity);

// Number of units before the terminator.
std::size_t odb_utf16_length(const char16_t* text);

}  // namespace odb

#endif  // XFERDB_PLATFORM_TEXT_ENCODING_H_
