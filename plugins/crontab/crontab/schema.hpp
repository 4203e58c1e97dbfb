#pragma once
// The scheduled-recording plugin's document for the configuration centre.
#include "sdk/config/schema.hpp"

namespace plugin_crontab {

ostrivel::sdk::config::PluginSchemaRecord crontab_config_schema();

}  // namespace plugin_crontab
