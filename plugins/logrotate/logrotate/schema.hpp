#pragma once
// The log-file plugin's configuration schema for the configuration centre.
#include "sdk/config/schema.hpp"

namespace plugin_logrotate {

ostrivel::sdk::config::PluginSchemaRecord logrotate_config_schema();

}  // namespace plugin_logrotate
