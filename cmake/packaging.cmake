# SPDX-License-Identifier: MIT
# Release packages, made by CPack from the install. In the Linux build `cpack`
# gives three Debian packages, one per install component:
#   libxferdb0_<version>_<arch>.deb     runtime: the shared library under its
#                                       soname, with its shlibs file
#   libxferdb-dev_<version>_<arch>.deb  dev: headers, unversioned link, static
#                                       library, CMake package, pkg-config file
#   xferdb-tools_<version>_<arch>.deb   tools: the command-line tool and what
#                                       goes with it
# each with its copyright file and changelog in /usr/share/doc/<package>/. In
# the Windows build `cpack` gives xferdb-<version>-win32.zip, the whole install
# tree (LICENSE included) in one top folder. cmake/install-manifest.txt lists
# the files of each; scripts/check-install.sh --package checks them.
set(CPACK_PACKAGE_NAME xferdb)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "xferdb")
set(CPACK_PACKAGE_CONTACT "xferdb developers <xferdb@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_VERBATIM_VARIABLES ON)
# Without their debugging information (the build keeps it).
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT runtime)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # DESTDIR installs: the install rules see the prefix /usr itself.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SOURCE xferdb)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(xferdb_debian_version ${PROJECT_VERSION})
  # Each package's description: its synopsis, then the extended text, whose
  # lines CPack indents. CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY before
  # it (one synopsis for all three) unless that is CPack's default text.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
  set(xferdb_about "xferdb keeps typed, numbered objects and their attributes in one binary
file, through a library of fourteen C functions (ODB_*).")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libxferdb${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "embedded object store in one binary file - library
${xferdb_about}

This package holds the shared library.")
  # Depends from dpkg-shlibdeps; a shlibs file for the packages built on it.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The loader's cache is renewed through dpkg's ldconfig trigger.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libxferdb-dev)
  if(NOT XFERDB_BUILD_STATIC)
    message(STATUS "libxferdb-dev will lack the static library: configure with "
      "-DXFERDB_BUILD_STATIC=ON (as the preset native does) to package it")
  endif()
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_DESCRIPTION "embedded object store in one binary file - development files
${xferdb_about}

This package holds what programs are built with: the headers, the
unversioned link to the shared library, the static library, the CMake
package (find_package(xferdb)) and the pkg-config file.")
  # The headers and the CMake package describe that very build of the library.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${xferdb_debian_version})")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME xferdb-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "embedded object store in one binary file - command-line tool
${xferdb_about}

This package holds the xferdb tool, which lists, reads, writes, checks,
shows, dumps, loads, salvages and compacts database files, with its manual
page and bash completion.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
  # dpkg-shlibdeps runs in the component's staging folder; the library is in
  # that of the runtime component beside it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/usr/${CMAKE_INSTALL_LIBDIR})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (>= ${xferdb_debian_version})")

  # /usr/share/doc/<package>/: the machine-readable copyright file (the text of
  # LICENSE) and the changelog, in the .deb alone (EXCLUDE_FROM_ALL: a plain
  # install leaves them out; cpack installs each component by name).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE xferdb_license)
  string(STRIP "${xferdb_license}" xferdb_license)
  # The licence's own text, without its title and copyright line, indented
  # one space, empty lines written " .".
  string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" xferdb_license "${xferdb_license}")
  string(REGEX REPLACE "\n" "\n " XFERDB_LICENSE_TEXT " ${xferdb_license}")
  string(REGEX REPLACE "\n \n" "\n .\n" XFERDB_LICENSE_TEXT "${XFERDB_LICENSE_TEXT}")
  set(xferdb_debian_dir ${CMAKE_BINARY_DIR}/debian)
  # The templates' first line, their licence's, is no part of these formats.
  foreach(file IN ITEMS copyright changelog)
    file(READ ${PROJECT_SOURCE_DIR}/cmake/debian/${file}.in xferdb_template)
    string(REGEX REPLACE "^# SPDX-License-Identifier: [^\n]*\n" "" xferdb_template "${xferdb_template}")
    file(CONFIGURE OUTPUT ${xferdb_debian_dir}/${file} CONTENT "${xferdb_template}" @ONLY)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in)
  # gzip -n: no name or time stamp in the file, so that builds are the same.
  execute_process(COMMAND gzip -9nf ${xferdb_debian_dir}/changelog RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip of ${xferdb_debian_dir}/changelog failed")
  endif()
  foreach(component IN ITEMS runtime dev tools)
    string(TOUPPER ${component} upper)
    install(FILES ${xferdb_debian_dir}/copyright ${xferdb_debian_dir}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()
include(CPack)
