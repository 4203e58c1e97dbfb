#pragma once
// The configuration centre's record of the "room" section.
#include <nlohmann/json.hpp>

#include "sdk/config/schema.hpp"

namespace ostrivel::room {

sdk::config::PluginSchemaRecord room_config_schema();
// The section's defaults as the configuration centre shows them.
nlohmann::json room_default_values();

}  // namespace ostrivel::room
