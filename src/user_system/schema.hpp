#pragma once
// The configuration centre's record of the "user_system" section.
#include "sdk/config/schema.hpp"

namespace ostrivel::user_system {

sdk::config::PluginSchemaRecord user_system_config_schema();
// The five plain members with their defaults (`external_auth` is never written).
nlohmann::json user_system_default_values();

}  // namespace ostrivel::user_system
