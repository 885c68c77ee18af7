# SPDX-License-Identifier: MIT
# Release packages, made by CPack from the install (exactly the files of
# cmake/install-manifest.txt): in the Linux build `cpack -G DEB` gives
# xferdb_<version>_<arch>.deb, installing below /usr; in the Windows build
# `cpack -G ZIP` gives xferdb-<version>-win32.zip, the install tree in one
# top folder. The generator of each build is its default (plain `cpack`).
set(CPACK_PACKAGE_NAME xferdb)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "xferdb")
set(CPACK_PACKAGE_CONTACT "xferdb developers <xferdb@localhost>")
set(CPACK_PACKAGE_DESCRIPTION "A library of fourteen C functions (ODB_*) that keeps typed, numbered objects and their attributes in one file, with its header, CMake package, pkg-config file and the xferdb command-line tool.")
set(CPACK_VERBATIM_VARIABLES ON)
# Without their debugging information (the build keeps it).
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # The library needs the C and C++ runtimes alone.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
