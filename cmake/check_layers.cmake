# SPDX-License-Identifier: MIT
# Checks that the folders of the library are layers: a file in one folder
# includes headers of its own folder and of the folders below it, never of a
# folder above. With one order for all folders, no two folders can include
# each other, directly or through a third. Run as
#   cmake -DROOT=<source tree> -P check_layers.cmake
# It reads every file under ROOT/xferdb/, prints which folder includes which,
# and fails with the offending lines when an include points up, names a folder
# that is not a layer, or names a header other than by its path from the top
# ("xferdb/<folder>/<file>"). The headers at the top of xferdb/ (the public
# header, and the table of result-code names beside it) include no folder;
# every folder may include them.
cmake_minimum_required(VERSION 3.25)

# The layers, lowest first.
set(layers platform core file index store objects)

if(NOT DEFINED ROOT OR NOT IS_DIRECTORY "${ROOT}/xferdb")
  message(FATAL_ERROR "check_layers: ROOT must be a source tree with an xferdb/ folder")
endif()

file(GLOB_RECURSE sources RELATIVE "${ROOT}/xferdb"
  "${ROOT}/xferdb/*.h" "${ROOT}/xferdb/*.cpp" "${ROOT}/xferdb/*.c")
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "check_layers: no sources under ${ROOT}/xferdb")
endif()

# The folder of a path below xferdb/, or "" for a file at its top.
function(folder_of path out_var)
  string(FIND "${path}" "/" slash)
  if(slash EQUAL -1)
    set(${out_var} "" PARENT_SCOPE)
  else()
    string(SUBSTRING "${path}" 0 ${slash} folder)
    set(${out_var} "${folder}" PARENT_SCOPE)
  endif()
endfunction()

set(failures "")
set(edges "")
foreach(source IN LISTS sources)
  folder_of("${source}" from)
  if(from STREQUAL "")
    set(from_rank -1)
  else()
    list(FIND layers "${from}" from_rank)
    if(from_rank EQUAL -1)
      list(APPEND failures "xferdb/${source}: the folder ${from} is not a layer (the order is in check_layers.cmake)")
      continue()
    endif()
  endif()
  file(STRINGS "${ROOT}/xferdb/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
    if(NOT header MATCHES "^xferdb/")
      # A system or standard header, in angle brackets; a quoted one must be
      # named from the top, so that its folder is known.
      if(line MATCHES "include[ \t]*\"")
        list(APPEND failures "xferdb/${source}: \"${header}\" is not named by its path from the top")
      endif()
      continue()
    endif()
    string(SUBSTRING "${header}" 7 -1 target_path)
    folder_of("${target_path}" to)
    if(to STREQUAL "")
      continue()  # a header at the top: the public header or one beside it
    endif()
    list(FIND layers "${to}" to_rank)
    if(to_rank EQUAL -1)
      list(APPEND failures "xferdb/${source}: includes ${header}, in ${to}, which is not a layer")
    elseif(from STREQUAL "" AND source MATCHES "\\.h$")
      list(APPEND failures "xferdb/${source}: a header at the top includes ${header}, in ${to}")
    elseif(from_rank GREATER_EQUAL 0 AND to_rank GREATER from_rank)
      list(APPEND failures "xferdb/${source}: ${from} includes ${header}, in ${to}, a higher layer")
    elseif(NOT from STREQUAL "" AND NOT from STREQUAL to)
      list(APPEND edges "${from} -> ${to}")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES edges)
foreach(layer IN LISTS layers)
  set(below "")
  foreach(other IN LISTS layers)
    if("${layer} -> ${other}" IN_LIST edges)
      list(APPEND below "${other}")
    endif()
  endforeach()
  list(JOIN below ", " below_text)
  if(below_text STREQUAL "")
    set(below_text "nothing")
  endif()
  message(STATUS "${layer} includes ${below_text}")
endforeach()

if(failures)
  list(JOIN failures "\n  " failure_text)
  message(FATAL_ERROR "check_layers: includes that break the layering:\n  ${failure_text}")
endif()
list(LENGTH sources source_count)
message(STATUS "check_layers: ${source_count} files, every include points down")
