# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit big-endian s390x Linux with Debian's
# g++-s390x-linux-gnu. The programs run under qemu-user (Debian's qemu-user),
# which finds the target's loader and shared C and C++ runtimes below
# /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(XFERDB_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_C_COMPILER ${XFERDB_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${XFERDB_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${XFERDB_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-s390x;-L;/usr/${XFERDB_CROSS_TRIPLET}")
