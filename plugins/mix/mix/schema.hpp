#pragma once
#include "sdk/config/schema.hpp"

namespace plugin_mix {

// The configuration centre's record of the "mix" section.
ostrivel::sdk::config::PluginSchemaRecord mix_config_schema();

}  // namespace plugin_mix
