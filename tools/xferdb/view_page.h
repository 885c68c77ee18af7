// SPDX-License-Identifier: MIT
// The page that xferdb view writes (view_page.html, built into the tool):
// the text before the page's data and the text after it. The data is the
// JSON of page_data.h, which never holds '<', so it cannot end its block.
#ifndef XFERDB_TOOLS_VIEW_PAGE_H_
#define XFERDB_TOOLS_VIEW_PAGE_H_

#include <string_view>

namespace xferdb_tool {

std::string_view view_page_head();
std::string_view view_page_tail();

}  // namespace xferdb_tool

#endif  // XFERDB_TOOLS_VIEW_PAGE_H_
