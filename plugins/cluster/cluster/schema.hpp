#pragma once
// The cluster plugin's configuration schema for the configuration centre.
#include "sdk/config/schema.hpp"

namespace plugin_cluster {
ostrivel::sdk::config::PluginSchemaRecord cluster_config_schema();
}
