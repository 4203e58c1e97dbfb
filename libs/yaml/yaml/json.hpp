#pragma once
// Conversions between the YAML document tree and JSON values.
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "yaml/value.hpp"

namespace ostrivel::yaml {

// Standard correspondence; none when a mapping key is not text or a tag is met.
std::optional<nlohmann::json> to_json(const Value& v);
// The lenient form (provenance of environment values): tags dropped at every level, mapping
// entries whose key is not text dropped (a later equal key wins), non-finite floats as null.
nlohmann::json to_json_lenient(const Value& v);
// The strict form (the configuration views): keys true/false, integers and finite floats written as
// text, a tagged value as {"!tag": inner}; a null, list, mapping or tagged key fails with "key must
// be a string", a non-finite float key with "float key must be finite (got NaN or +/-inf)".
Result<nlohmann::json, std::string> to_json_strict(const Value& v);
// JSON to YAML: objects become mappings in the JSON object's member order.
Value from_json(const nlohmann::json& j);

}  // namespace ostrivel::yaml
