#pragma once
// The MP4 plugin's document for the configuration centre.
#include "sdk/config/schema.hpp"

namespace plugin_mp4 {

// Its twelve settings, then the common publish and subscribe settings, with their groups.
ostrivel::sdk::config::PluginSchemaRecord mp4_config_schema();

}  // namespace plugin_mp4
