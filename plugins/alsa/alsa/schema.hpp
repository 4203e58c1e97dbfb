#pragma once
#include "sdk/config/schema.hpp"

namespace plugin_alsa {

// The configuration centre's record of the "alsa" section.
ostrivel::sdk::config::PluginSchemaRecord alsa_config_schema();

}  // namespace plugin_alsa
