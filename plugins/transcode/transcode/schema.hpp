#pragma once
#include "sdk/config/schema.hpp"

namespace plugin_transcode {

// The configuration centre's record of the "transcode" section.
ostrivel::sdk::config::PluginSchemaRecord transcode_config_schema();

}  // namespace plugin_transcode
