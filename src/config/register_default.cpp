// Registration of a plugin's default configuration.
#include "codec/media_error.hpp"
#include "base/log.hpp"
#include "config/unified.hpp"

namespace ostrivel::config {

namespace {
const ostrivel::Logger log{"ostrivel::config::unified"};
}  // namespace

Result<void, codec::MediaError> UnifiedConfig::register_default_config(std::string_view plugin,
                                                                        std::string_view yaml_text) {
  auto parsed = yaml::parse(yaml_text);
  // A default that does not parse is not stored, and the caller learns of it.
  if (!parsed) return Err{codec::MediaError::config("YAML parse error: " + parsed.error().message)};
  manager_->set_plugin_default(plugin, std::move(parsed).value());
  log.debug("Loaded default config for plugin: {}", plugin);
  return {};
}

}  // namespace ostrivel::config
