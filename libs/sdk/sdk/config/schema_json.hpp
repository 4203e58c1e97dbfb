#pragma once
// The JSON form of schema records: every object with its members in ascending key order, optional
// members left out when unset, the field kind's tag and parameters written beside the field's own
// members, and non-finite numbers written as null.
#include <nlohmann/json.hpp>

#include <vector>

#include "sdk/config/schema.hpp"

namespace ostrivel::sdk::config {

nlohmann::json serialize_field_type(const FieldType& t);
nlohmann::json serialize_config_schema(const std::vector<ConfigFieldSchema>& fields);
nlohmann::json serialize_plugin_schema(PluginSchemaRecord record);

}  // namespace ostrivel::sdk::config
