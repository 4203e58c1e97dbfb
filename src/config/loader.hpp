#pragma once
// The configuration interface handed to each plugin at initialisation, and the
// error enumeration of configuration lookups.
#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace ostrivel::codec {
class MediaError;
}

namespace ostrivel::config {

struct ConfigError {
  enum class Kind { Io, Yaml, Invalid, PluginNotFound, KeyNotFound };
  Kind kind = Kind::Invalid;
  std::string detail;  // the wrapped error's text, the message, the plugin name or the key

  static ConfigError io(std::string e) { return {Kind::Io, std::move(e)}; }
  static ConfigError yaml(std::string e) { return {Kind::Yaml, std::move(e)}; }
  static ConfigError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static ConfigError plugin_not_found(std::string n) { return {Kind::PluginNotFound, std::move(n)}; }
  static ConfigError key_not_found(std::string k) { return {Kind::KeyNotFound, std::move(k)}; }

  // "IO error: {}", "YAML parse error: {}", "Invalid configuration: {}",
  // "Plugin not found: {}", "Configuration key not found: {}".
  std::string to_string() const;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

struct CorsSettings {
  bool enabled = true;
  std::vector<std::string> origins;
  friend bool operator==(const CorsSettings&, const CorsSettings&) = default;
};

// Callers of get_plugin_config_json include <nlohmann/json.hpp>; callers of
// register_default_config include "codec/media_error.hpp".
class ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;
  // Run-time identity of the implementing type (pairs with as_any for down-casting).
  virtual std::type_index type_identity() const = 0;
  // Always none in this implementation.
  virtual std::optional<nlohmann::json> config_document() const = 0;
  // The plugin's effective configuration as JSON, completed with the global
  // public_ip/public_ipv6 when its own are empty; none when nothing is configured.
  virtual std::optional<nlohmann::json> get_plugin_config_json(std::string_view plugin) const = 0;
  // Registers a plugin's default configuration (YAML text). Invalid YAML stores
  // nothing and is reported as an error.
  virtual Result<void, codec::MediaError> register_default_config(std::string_view plugin,
                                                                   std::string_view yaml_text) = 0;
  virtual bool is_plugin_enabled(std::string_view plugin) const = 0;
  virtual CorsSettings cors_settings() const = 0;
  // The implementing object as a pointer to its own type (UnifiedConfig*).
  virtual std::any as_any() = 0;
};

}  // namespace ostrivel::config
