#pragma once
#include "sdk/config/schema.hpp"

namespace plugin_snap {

// The configuration centre's record of the "snap" section.
ostrivel::sdk::config::PluginSchemaRecord snap_config_schema();

}  // namespace plugin_snap
