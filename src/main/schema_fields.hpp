#pragma once
// The fields a configuration names that its plugin's schema does not have: a save refuses them
// and start-up names them, so that a misspelt key is never taken silently.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sdk/config/schema.hpp"

namespace ostrivel::main_app {

// The keys of `config` (paths joined by '.', in the order met) that neither a field of the schema
// nor the plugin's registered defaults (`defaults`, an object or null) name. A key matches a field in any of the spellings the plugins' readers take (snake_case, CamelCase,
// lower case, and the few older short names). What lies under a map, a list or an object field
// without members is the user's own (named entries, rules by key) and is not judged.
std::vector<std::string> unknown_schema_fields(const sdk::config::PluginSchemaRecord& record,
                                               const nlohmann::json& config,
                                               const nlohmann::json& defaults = nullptr);

// Refuses a change naming a field the schema does not have; the error names every such field.
Result<void, std::string> refuse_unknown_fields(const sdk::config::PluginSchemaRecord& record,
                                                const nlohmann::json& fields,
                                                const nlohmann::json& defaults = nullptr);

}  // namespace ostrivel::main_app
