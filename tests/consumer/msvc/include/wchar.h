// SPDX-License-Identifier: MIT
/* The freestanding MSVC-ABI consumer has no C library headers: xferdb.h
   wants <wchar.h> for wchar_t, which the compiler's own <stddef.h> gives. */
#ifndef XFERDB_CONSUMER_MSVC_WCHAR_H_
#define XFERDB_CONSUMER_MSVC_WCHAR_H_
#include <stddef.h>
#endif
