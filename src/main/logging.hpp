#pragma once
#include <string_view>

#include "base/log.hpp"

namespace ostrivel::main_app {

// "trace", "debug", "info", "warn"/"warning", "error" (exact, lower case); anything else is info.
LogLevel log_level_from_text(std::string_view text);

}  // namespace ostrivel::main_app
