# SPDX-License-Identifier: MIT
# The Python package's native backend, xferdb._native: a CPython extension
# module built against the stable ABI of Python 3.8 (Py_LIMITED_API), so that
# one file, _native.abi3.so, serves every Python 3 from 3.8 on. It links to the
# library and finds it beside itself in the package ($ORIGIN). Built when
# Python's headers are there (Debian: python3-dev); without them the package
# holds the ctypes backend alone. Not built for Windows: no Windows Python is
# at hand to build or test it against, so the DLL's package uses ctypes.
if(WIN32 OR NOT XFERDB_PYTHON_NATIVE)
  return()
endif()
find_package(Python3 3.8 COMPONENTS Interpreter Development.Module)
if(NOT Python3_Development.Module_FOUND)
  message(STATUS "Python headers not found: the Python package uses its ctypes backend alone")
  return()
endif()
add_library(xferdb_python_native MODULE ${PROJECT_SOURCE_DIR}/python/native/_native.c)
target_include_directories(xferdb_python_native PRIVATE ${Python3_INCLUDE_DIRS})
target_compile_definitions(xferdb_python_native PRIVATE Py_LIMITED_API=0x03080000)
target_link_libraries(xferdb_python_native PRIVATE xferdb ${CMAKE_DL_LIBS})
# RPATH rather than RUNPATH: the library beside the module wins over
# LD_LIBRARY_PATH, as it does for the ctypes backend.
target_link_options(xferdb_python_native PRIVATE -Wl,--disable-new-dtags)
set_target_properties(xferdb_python_native PROPERTIES
  PREFIX ""
  OUTPUT_NAME _native
  SUFFIX ".abi3.so"
  C_VISIBILITY_PRESET hidden
  # The library is the one beside the module in the package (BUILD/python).
  BUILD_RPATH "$ORIGIN"
  INSTALL_RPATH "$ORIGIN")
set(XFERDB_PYTHON_NATIVE_TARGET xferdb_python_native)
