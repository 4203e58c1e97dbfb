#pragma once
// The section reader of every built plugin, used to check a configuration change before it is
// stored, and the fields each plugin applies while it runs.
#include <memory>

#include "config_store/update.hpp"

namespace ostrivel::main_app {

std::shared_ptr<const config_store::PluginConfigReaders> plugin_config_readers();

}  // namespace ostrivel::main_app
