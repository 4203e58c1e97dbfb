#pragma once
#include <string_view>

namespace ostrivel::http {
// The script of the configuration centre's pages: language switch, tabs, change tracking, save,
// validate and reset. Page values come from the JSON data element, never from script text.
std::string_view config_page_script();
}  // namespace ostrivel::http
