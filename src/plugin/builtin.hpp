#pragma once
// The plugins built into the server, created in a fixed order and placed in the plugin loader.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "manager/plugin/loader.hpp"
#include "sdk/plugin/plugin.hpp"

namespace ostrivel::sdk {
class ServiceRegistry;
}

namespace ostrivel::plugin {

struct PluginInfoRecord {
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> error;
  std::optional<std::string> disabled_reason;  // absent for an enabled plugin
  sdk::PluginState state = sdk::PluginState::Created;
  bool enabled = false;
};

using PluginFactory = std::shared_ptr<sdk::Plugin> (*)();

// The built-in plugins' constructors in registration order.
std::span<const PluginFactory> builtin_plugin_factories();

// Constructs and registers each plugin in order; stops at the first failing registration (the
// plugins before it stay registered) and returns its error.
Result<void, codec::MediaError> register_plugins(manager::plugin::PluginLoader& loader,
                                                 std::span<const PluginFactory> factories);
Result<void, codec::MediaError> register_builtin_plugins(manager::plugin::PluginLoader& loader);

// Registers the puller factories of the built-in protocol plugins ("rtmp", "rtsp", "http-flv", "hls",
// as far as they are built in).
void register_builtin_puller_factories(sdk::ServiceRegistry& registry);

// One record per plugin table entry, in the table's iteration order.
std::vector<PluginInfoRecord> collect_plugin_infos(const manager::plugin::PluginLoader& loader);

}  // namespace ostrivel::plugin
