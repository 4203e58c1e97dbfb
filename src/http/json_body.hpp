#pragma once
// Request bodies of the configuration routes, read by the one bounded JSON reader: at most 127
// levels of arrays and objects deep (the walks over a configuration are recursive), bounded in
// size, no member given twice in an object.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrivel::http {

Result<nlohmann::json, std::string> parse_json_body(std::string_view text);

}  // namespace ostrivel::http
