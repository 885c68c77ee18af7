# SPDX-License-Identifier: MIT
# Turns view_page.html into a C++ source: the text before the marker line
# that stands for the page's data, and the text after it.
#   cmake -DINPUT=view_page.html -DOUTPUT=view_page_text.cpp -P embed_page.cmake
file(READ "${INPUT}" page)
set(marker "/*xferdb-page-data*/")
string(FIND "${page}" "${marker}" at)
if(at LESS 0)
  message(FATAL_ERROR "${INPUT}: no ${marker} marker")
endif()
string(SUBSTRING "${page}" 0 ${at} head)
string(LENGTH "${marker}" marker_length)
math(EXPR rest "${at} + ${marker_length}")
string(SUBSTRING "${page}" ${rest} -1 tail)
file(WRITE "${OUTPUT}"
  "// Made from view_page.html by embed_page.cmake; do not edit.\n"
  "#include \"view_page.h\"\n\n"
  "namespace xferdb_tool {\n\n"
  "std::string_view view_page_head() {\n"
  "  static const char text[] = R\"xferdb_page(${head})xferdb_page\";\n"
  "  return {text, sizeof text - 1};\n}\n\n"
  "std::string_view view_page_tail() {\n"
  "  static const char text[] = R\"xferdb_page(${tail})xferdb_page\";\n"
  "  return {text, sizeof text - 1};\n}\n\n"
  "}  // namespace xferdb_tool\n")
