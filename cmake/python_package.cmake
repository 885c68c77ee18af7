# SPDX-License-Identifier: MIT
# With XFERDB_PYTHON_PACKAGE=ON the build makes BUILD/python: the Python
# package of python/ (pyproject.toml, setup.py, the module, its py.typed
# marker, LICENSE) with the built shared library inside it, under the name the
# module looks for beside itself (libxferdb.so.0, xferdb.dll), and the native
# backend (_native.abi3.so) where it is built; and from it the
# wheel BUILD/python/dist/${XFERDB_WHEEL_NAME}, built offline by Debian's
# python3 with its pip, setuptools and wheel. pip installs that wheel into
# any Python 3.8 or later:
#   python3 -m pip install --no-index BUILD/python/dist/xferdb-*.whl
# and the installed copy loads its own library, without XFERDB_LIBRARY.
set(XFERDB_PYTHON_STAGE ${CMAKE_BINARY_DIR}/python)
set(xferdb_python_source ${PROJECT_SOURCE_DIR}/python)

# The native backend, an extension module for CPython's limited API of 3.8
# (cmake/python_native.cmake); the ctypes backend stands in where it is not
# built.
option(XFERDB_PYTHON_NATIVE "Build the Python package's native backend (needs Python's headers)" ON)
include(${CMAKE_CURRENT_LIST_DIR}/python_native.cmake)
set(xferdb_python_native_copy)
if(XFERDB_PYTHON_NATIVE_TARGET)
  set(XFERDB_PYTHON_LIMITED_API cp38)
  set(xferdb_python_native_copy COMMAND ${CMAKE_COMMAND} -E copy
    $<TARGET_FILE:xferdb_python_native> ${XFERDB_PYTHON_STAGE}/xferdb)
endif()

# The wheel's tag, chosen here alone: the platform of the library inside (a
# wheel for another platform could not load it), with "py3-none" for the
# ctypes module, which runs on any Python 3. A package that also carries an
# extension module built for CPython's limited API sets
# XFERDB_PYTHON_LIMITED_API to the oldest version it is built for (cp38): the
# tag is then cp38-abi3-<platform>.
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(XFERDB_WHEEL_PLATFORM win32)
  else()
    set(XFERDB_WHEEL_PLATFORM win_amd64)
  endif()
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}_${CMAKE_SYSTEM_PROCESSOR}" XFERDB_WHEEL_PLATFORM)
  string(REPLACE "amd64" "x86_64" XFERDB_WHEEL_PLATFORM "${XFERDB_WHEEL_PLATFORM}")
endif()
if(XFERDB_PYTHON_LIMITED_API)
  set(XFERDB_WHEEL_TAG ${XFERDB_PYTHON_LIMITED_API}-abi3-${XFERDB_WHEEL_PLATFORM})
else()
  set(XFERDB_WHEEL_TAG py3-none-${XFERDB_WHEEL_PLATFORM})
endif()

# The version, as the module states it (pyproject.toml reads it from there).
file(STRINGS ${xferdb_python_source}/xferdb/__init__.py xferdb_python_version
  REGEX "^__version__ = ")
string(REGEX REPLACE "^__version__ = \"([^\"]+)\".*" "\\1" xferdb_python_version
  "${xferdb_python_version}")
set(XFERDB_WHEEL_NAME xferdb-${xferdb_python_version}-${XFERDB_WHEEL_TAG}.whl)

# The Python that builds the wheel: Debian's, which has pip, setuptools and
# wheel as Debian packages (python3-pip, python3-setuptools, python3-wheel).
# Another one on PATH may lack them, and nothing is downloaded.
set(XFERDB_WHEEL_PYTHON /usr/bin/python3 CACHE FILEPATH
  "The Python that builds the wheel, with pip, setuptools and wheel")
execute_process(COMMAND ${XFERDB_WHEEL_PYTHON} -c "import setuptools, wheel, pip"
  RESULT_VARIABLE xferdb_wheel_tools ERROR_VARIABLE xferdb_wheel_tools_error)
if(NOT xferdb_wheel_tools EQUAL 0)
  message(FATAL_ERROR "XFERDB_PYTHON_PACKAGE: ${XFERDB_WHEEL_PYTHON} cannot build the wheel "
    "(${xferdb_wheel_tools_error}); install python3-pip, python3-setuptools and "
    "python3-wheel, or name another Python with -DXFERDB_WHEEL_PYTHON=")
endif()

if(WIN32)
  set(xferdb_python_library_name $<TARGET_FILE_NAME:xferdb>)
else()
  set(xferdb_python_library_name $<TARGET_SONAME_FILE_NAME:xferdb>)
endif()
# bdist_wheel's options, which setup.py turns into the tag above.
set(xferdb_wheel_options "[bdist_wheel]\nplat_name = ${XFERDB_WHEEL_PLATFORM}\n")
if(XFERDB_PYTHON_LIMITED_API)
  string(APPEND xferdb_wheel_options "py_limited_api = ${XFERDB_PYTHON_LIMITED_API}\n")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/python-setup.cfg.in "${xferdb_wheel_options}")
configure_file(${CMAKE_BINARY_DIR}/python-setup.cfg.in ${CMAKE_BINARY_DIR}/python-setup.cfg COPYONLY)

set(xferdb_python_files
  ${xferdb_python_source}/pyproject.toml
  ${xferdb_python_source}/setup.py
  ${PROJECT_SOURCE_DIR}/LICENSE)
# The public module, the part its two backends share, the ctypes backend.
set(xferdb_python_module_files
  ${xferdb_python_source}/xferdb/__init__.py
  ${xferdb_python_source}/xferdb/_common.py
  ${xferdb_python_source}/xferdb/_ctypes.py
  ${xferdb_python_source}/xferdb/py.typed)
set(XFERDB_WHEEL ${XFERDB_PYTHON_STAGE}/dist/${XFERDB_WHEEL_NAME})
add_custom_command(OUTPUT ${XFERDB_WHEEL}
  # A fresh copy each time: pip leaves its own build folders behind.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${XFERDB_PYTHON_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${XFERDB_PYTHON_STAGE}/xferdb
  COMMAND ${CMAKE_COMMAND} -E copy ${xferdb_python_files} ${XFERDB_PYTHON_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/python-setup.cfg
    ${XFERDB_PYTHON_STAGE}/setup.cfg
  COMMAND ${CMAKE_COMMAND} -E copy ${xferdb_python_module_files} ${XFERDB_PYTHON_STAGE}/xferdb
  # The library file itself, not a link: a wheel holds no links.
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:xferdb>
    ${XFERDB_PYTHON_STAGE}/xferdb/${xferdb_python_library_name}
  ${xferdb_python_native_copy}
  COMMAND ${CMAKE_COMMAND} -E env PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
    ${XFERDB_WHEEL_PYTHON} -m pip wheel --no-build-isolation --no-deps --no-cache-dir
      --quiet --wheel-dir ${XFERDB_PYTHON_STAGE}/dist ${XFERDB_PYTHON_STAGE}
  # The tag comes out as chosen above, or the build stops here.
  COMMAND ${CMAKE_COMMAND} -E sha256sum ${XFERDB_WHEEL}
  DEPENDS xferdb ${XFERDB_PYTHON_NATIVE_TARGET} ${xferdb_python_files} ${xferdb_python_module_files}
    ${CMAKE_BINARY_DIR}/python-setup.cfg
  COMMENT "Making the Python package with the library inside, and its wheel ${XFERDB_WHEEL_NAME}"
  VERBATIM)
add_custom_target(xferdb_python_package ALL DEPENDS ${XFERDB_WHEEL})
