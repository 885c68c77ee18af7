# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit Windows with Debian's mingw-w64 i686 toolchain.
# The -posix compilers are the ones with the POSIX thread model, which
# std::mutex and std::thread (and so GoogleTest) need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(XFERDB_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${XFERDB_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XFERDB_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${XFERDB_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${XFERDB_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${XFERDB_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine, in a Wine prefix of their own inside the build
# tree (scripts/wine-run creates it on first use).
get_filename_component(XFERDB_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" ABSOLUTE)
set(XFERDB_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(CMAKE_CROSSCOMPILING_EMULATOR "${XFERDB_WINE_RUN};--prefix;${XFERDB_WINE_PREFIX}")
