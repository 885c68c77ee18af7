# SPDX-License-Identifier: MIT
# A program of the MSVC ABI for 32-bit Windows, made on Linux with Debian's
# clang (--target=i686-pc-windows-msvc) and lld-link. Debian has no MSVC C
# runtime: programs built with it are freestanding (no C library, an entry
# point of their own), which CMake's compiler check is told by building a
# static library instead of a program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "-ffreestanding")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
