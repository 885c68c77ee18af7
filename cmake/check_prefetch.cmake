# SPDX-License-Identifier: MIT
# Checks that the prefetches the library relies on for speed are still in its
# object code. GCC takes a function whose one effect is a prefetch for one
# without effects and drops its calls (core/prefetch.h), and nothing else
# would notice: every result stays the same, only the large workloads slow
# down. Run as
#   cmake -DOBJDUMP=<objdump> -DBINARY=<library> [-DEXPECT=<list>] -P check_prefetch.cmake
# It disassembles the library and counts the prefetch instructions inside the
# functions of each group of EXPECT, a list of "<regex>=<least count>"
# (separated by commas when given on the command line): the
# regex matches the demangled names of the function that fetches ahead and of
# the helpers it may or may not inline. It fails, naming the group, when a
# group has fewer.
cmake_minimum_required(VERSION 3.25)

if(DEFINED EXPECT)
  string(REPLACE "," ";" EXPECT "${EXPECT}")
else()
  set(EXPECT
    # The walk's step: the entry some steps ahead, and the object slot of a few.
    "odb_lookup_find_object=2"
    # The view: the run's entries and the file's bytes from the slot's hint.
    "odb_lookup_make_view|prefetch_records=2")
endif()

if(NOT OBJDUMP OR NOT BINARY)
  message(FATAL_ERROR "check_prefetch: OBJDUMP and BINARY must be given")
endif()
execute_process(COMMAND ${OBJDUMP} -d -C --no-show-raw-insn ${BINARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_prefetch: ${OBJDUMP} failed on ${BINARY}: ${errors}")
endif()
# Brackets and semicolons would split or join the list below.
string(REPLACE "[" "(" listing "${listing}")
string(REPLACE "]" ")" listing "${listing}")
string(REPLACE ";" "," listing "${listing}")
# Function headers ("0000000000005740 <name>:") and prefetch instructions
# (x86: prefetcht0/t1/t2/nta/w; ARM: prfm; s390x: pfd), in their order.
string(REGEX MATCHALL "\n[0-9a-f]+ <[^\n]*>:|\t(prefetch[a-z0-9]*|prfm|pfd)[ \t\n]" tokens "${listing}")

set(failures "")
foreach(expectation IN LISTS EXPECT)
  string(REGEX MATCH "^(.*)=([0-9]+)$" matched "${expectation}")
  if(NOT matched)
    message(FATAL_ERROR "check_prefetch: '${expectation}' is not <regex>=<count>")
  endif()
  set(pattern "${CMAKE_MATCH_1}")
  set(least "${CMAKE_MATCH_2}")
  set(count 0)
  set(inside FALSE)
  foreach(token IN LISTS tokens)
    if(token MATCHES "^\n")
      if(token MATCHES "${pattern}")
        set(inside TRUE)
      else()
        set(inside FALSE)
      endif()
    elseif(inside)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  message(STATUS "${pattern}: ${count} prefetch instructions (at least ${least})")
  if(count LESS least)
    string(APPEND failures "\n  ${pattern}: ${count} prefetch instructions, expected at least ${least}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "check_prefetch: prefetches compiled away in ${BINARY}:${failures}")
endif()
