# SPDX-License-Identifier: MIT
# With XFERDB_PYTHON_PACKAGE=ON the build makes BUILD/python: the Python
# package of python/ (pyproject.toml, the module, its py.typed marker) with the
# built shared library inside it, and the native backend (_native.abi3.so)
# where it is built, under the name the module looks for beside
# itself (libxferdb.so.0, xferdb.dll). pip installs it from there:
#   python3 -m pip install --no-build-isolation BUILD/python
# and the installed copy loads its own library, without XFERDB_LIBRARY.
set(XFERDB_PYTHON_STAGE ${CMAKE_BINARY_DIR}/python)
set(xferdb_python_source ${PROJECT_SOURCE_DIR}/python)
if(WIN32)
  set(xferdb_python_library_name $<TARGET_FILE_NAME:xferdb>)
else()
  set(xferdb_python_library_name $<TARGET_SONAME_FILE_NAME:xferdb>)
endif()
option(XFERDB_PYTHON_NATIVE "Build the Python package's native backend (needs Python's headers)" ON)
include(${CMAKE_CURRENT_LIST_DIR}/python_native.cmake)
set(xferdb_python_native_copy)
if(XFERDB_PYTHON_NATIVE_TARGET)
  set(xferdb_python_native_copy COMMAND ${CMAKE_COMMAND} -E copy
    $<TARGET_FILE:xferdb_python_native> ${XFERDB_PYTHON_STAGE}/xferdb)
endif()
# The package's Python files: the public module and its two backends' shared
# part and ctypes backend.
set(xferdb_python_files
  ${xferdb_python_source}/xferdb/__init__.py
  ${xferdb_python_source}/xferdb/_common.py
  ${xferdb_python_source}/xferdb/_ctypes.py
  ${xferdb_python_source}/xferdb/py.typed)
add_custom_target(xferdb_python_package ALL
  # A fresh copy each time: pip leaves its own build folders behind.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${XFERDB_PYTHON_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${XFERDB_PYTHON_STAGE}/xferdb
  COMMAND ${CMAKE_COMMAND} -E copy ${xferdb_python_source}/pyproject.toml ${XFERDB_PYTHON_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${xferdb_python_files} ${XFERDB_PYTHON_STAGE}/xferdb
  # The library file itself, not a link: a wheel holds no links.
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:xferdb>
    ${XFERDB_PYTHON_STAGE}/xferdb/${xferdb_python_library_name}
  ${xferdb_python_native_copy}
  DEPENDS xferdb ${XFERDB_PYTHON_NATIVE_TARGET}
    ${xferdb_python_source}/pyproject.toml
    ${xferdb_python_files}
  COMMENT "Making the Python package with the library inside (${XFERDB_PYTHON_STAGE})"
  VERBATIM)
