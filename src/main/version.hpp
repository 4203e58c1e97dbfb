#pragma once
#include <string_view>

namespace ostrivel::main_app {
std::string_view version();
}
