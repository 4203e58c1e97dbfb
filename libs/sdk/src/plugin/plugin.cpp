/*
 * Names the plugin states and supplies default hooks that ignore their arguments, with
 * on_config_update returning a default-constructed PluginResult.
 */
#include "sdk/plugin/plugin.hpp"

#include <nlohmann/json.hpp>

#include "codec/media_error.hpp"
#include "sdk/http/registrar.hpp"

namespace ostrivel::sdk {

std::string_view to_string(PluginState s) {
  switch (s) {
    case PluginState::Created: return "Created";
    case PluginState::Initialized: return "Initialized";
    case PluginState::Running: return "Running";
    case PluginState::Stopped: return "Stopped";
    case PluginState::Disabled: return "Disabled";
    case PluginState::Failed: return "Failed";
  }
  // Reached for a value outside the cases above, such as one cast from an integer.
  return "Created";
}

PluginResult Plugin::on_config_update(const nlohmann::json&) { return {}; }
void Plugin::set_work(std::shared_ptr<WorkHandle>) {}
void Plugin::set_engine_context(EngineContext) {}
void Plugin::register_http_handlers(std::shared_ptr<http::HttpRegistrar>) {}

}  // namespace ostrivel::sdk
