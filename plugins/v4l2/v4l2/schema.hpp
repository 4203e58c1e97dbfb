#pragma once
#include "sdk/config/schema.hpp"

namespace plugin_v4l2 {

// The configuration centre's record of the "v4l2" section.
ostrivel::sdk::config::PluginSchemaRecord v4l2_config_schema();

}  // namespace plugin_v4l2
