# SPDX-License-Identifier: MIT
# Runs a program (through an emulator when one is given) and checks that it
# exits with 0, prints a line that is exactly EXPECT_LINE, and leaves the file
# EXPECT_FILE behind. Run as
#   cmake -DPROGRAM=exe [-DEMULATOR=wine-run|--prefix|dir] [-DARGS=a|b]
#         [-DEXPECT_LINE=done] [-DEXPECT_FILE=path] [-DREMOVE_FIRST=path]
#         -P run_program.cmake
# Lists are separated by '|'.
cmake_minimum_required(VERSION 3.25)

if(NOT PROGRAM)
  message(FATAL_ERROR "run_program: PROGRAM is not set")
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" args "${ARGS}")
if(REMOVE_FIRST)
  file(REMOVE "${REMOVE_FIRST}")
endif()

execute_process(COMMAND ${emulator} "${PROGRAM}" ${args}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(err)
  message("stderr:\n${err}")
endif()

set(failures "")
if(NOT rc STREQUAL "0")
  set(failures "${failures}\n  exit status ${rc}")
endif()
if(DEFINED EXPECT_LINE)
  string(REPLACE "\r" "" out_lf "${out}")
  string(REPLACE "\n" ";" out_lines "${out_lf}")
  if(NOT EXPECT_LINE IN_LIST out_lines)
    set(failures "${failures}\n  no output line '${EXPECT_LINE}'")
  endif()
endif()
if(EXPECT_FILE AND NOT EXISTS "${EXPECT_FILE}")
  set(failures "${failures}\n  ${EXPECT_FILE} was not made")
endif()
if(failures)
  message(FATAL_ERROR "${PROGRAM}:${failures}")
endif()
