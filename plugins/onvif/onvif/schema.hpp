#pragma once
#include "sdk/config/schema.hpp"

namespace plugin_onvif {

// The configuration centre's record of the "onvif" section.
ostrivel::sdk::config::PluginSchemaRecord onvif_config_schema();

}  // namespace plugin_onvif
