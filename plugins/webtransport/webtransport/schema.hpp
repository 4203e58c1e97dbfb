#pragma once
// The configuration-centre schema of the "webtransport" section.
#include "sdk/config/schema.hpp"

namespace plugin_webtransport {

ostrivel::sdk::config::PluginSchemaRecord webtransport_config_schema();

}  // namespace plugin_webtransport
