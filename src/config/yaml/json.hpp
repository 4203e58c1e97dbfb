#pragma once
// Conversions between the YAML document tree and JSON values.
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "config/yaml/value.hpp"

namespace ostrivel::config::yaml {

// Standard correspondence; none when a mapping key is not text or a tag is met.
std::optional<nlohmann::json> to_json(const Value& v);
// JSON to YAML: objects become mappings in the JSON object's member order.
Value from_json(const nlohmann::json& j);

}  // namespace ostrivel::config::yaml
