#pragma once
// Lookups between the plugin framework and the configuration model: a plugin's listen address,
// the plugins' built-in defaults as a configuration layer, and the per-plugin dispatcher of
// run-time configuration changes.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "config/change_event.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {
class UnifiedConfig;
}

namespace ostrivel::manager::plugin {

// The listen address in a plugin's effective configuration: "tcp.listenaddr", else "listenaddr",
// else "listen_addr" (non-empty texts only, tags looked through); none when there is none.
std::optional<std::string> plugin_listen_addr(const config::UnifiedConfig& config, std::string_view name);
// The same lookup on an already resolved configuration value.
std::optional<std::string> listen_addr_of(const yaml::Value& effective);

// Built-in default configuration of each plugin (and of "room"), the lowest layer of the
// configuration centre's view. Only grows during start-up.
class StructDefaults {
 public:
  // Inserts the value under the name, replacing an earlier one.
  void register_struct_default(std::string name, yaml::Value value);
  std::optional<yaml::Value> get(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, yaml::Value> map_;
};

enum class ConfigApplyStatus { Applied, PartiallyApplied, RequiresRestart };

// Applies a plugin's changed configuration at run time.
class PluginConfigHandler {
 public:
  virtual ~PluginConfigHandler() = default;
  // The plugin's new effective configuration; an error text when it could not be applied.
  virtual Result<ConfigApplyStatus, std::string> apply(const yaml::Value& config) = 0;
};

// The dispatcher state: the unified configuration and the handler per plugin name.
class ConfigChangeDispatcher {
 public:
  explicit ConfigChangeDispatcher(std::shared_ptr<config::UnifiedConfig> config);

  void register_handler(std::string plugin, std::shared_ptr<PluginConfigHandler> handler);
  std::shared_ptr<PluginConfigHandler> handler(std::string_view plugin) const;
  const std::shared_ptr<config::UnifiedConfig>& unified_config() const { return config_; }

  // One change: a plugin without a handler is skipped; otherwise its effective configuration is
  // looked up ("Failed to get config for plugin: {}") and applied ("Config change applied
  // successfully", "Config change partially applied", "Config change requires restart",
  // "Failed to apply config change").
  void apply_change(const config::ConfigChangeEvent& event) const;
  // The same, answering what happened: none when the plugin has no handler; an error text when its
  // configuration could not be looked up or the handler failed.
  std::optional<Result<ConfigApplyStatus, std::string>> apply_change_report(const config::ConfigChangeEvent& event) const;

 private:
  std::shared_ptr<config::UnifiedConfig> config_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PluginConfigHandler>> handlers_;
};

}  // namespace ostrivel::manager::plugin
