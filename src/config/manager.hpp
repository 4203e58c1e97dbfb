#pragma once
// File layers of the configuration: the global section, the file section of
// every plugin and the plugins' registered defaults.
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "config/env.hpp"
#include "config/global.hpp"
#include "config/loader.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

// Converts a YAML value into a configuration type (null gives every default).
// A read failure is the YAML variant of ConfigError.
template <typename T>
Result<T, ConfigError> convert_config(const yaml::Value& v) {
  if constexpr (std::is_same_v<T, yaml::Value>) {
    return v;
  } else {
    auto r = T::deserialize(v);
    if (!r) return Err{ConfigError::yaml(r.error().message)};
    return std::move(r).value();
  }
}

class ConfigManager {
 public:
  // env: where the _ENABLE/_CONFIG switches are read; null means the process environment.
  explicit ConfigManager(std::shared_ptr<const EnvSource> env = nullptr);

  const EnvSource& env() const { return *env_; }
  std::shared_ptr<const EnvSource> env_source() const { return env_; }

  // The live global section (a deep copy).
  GlobalConfig snapshot_global_config() const;
  void set_global_config(GlobalConfig g);

  // Moves on with every change of the global section, a file section or a plugin default, so
  // that readers may keep what they derived from them until it does.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Loads a parsed configuration document: its "global" entry replaces the
  // global section when it reads, every other top-level entry becomes a file
  // section under its lower-cased name. On any failure nothing changes.
  Result<void, ConfigError> load_document(const yaml::Value& root);

  void set_file_section(std::string_view name, yaml::Value section);
  std::optional<yaml::Value> file_plugin_section(std::string_view name) const;
  // Lower-cased names of the file sections ("global" is never one).
  std::vector<std::string> plugin_names() const;

  std::optional<yaml::Value> plugin_default(std::string_view name) const;
  void set_plugin_default(std::string_view name, yaml::Value value);

  // The file the configuration came from, and its whole top-level document, as start-up recorded them.
  void set_config_path(std::string path);
  std::string config_path() const;
  void set_document(yaml::Value doc);
  yaml::Value document() const;

  // The plugin's "enable" entry when it is a boolean; true otherwise; without a
  // section, the negation of the global disable_all.
  bool is_plugin_enabled(std::string_view name) const;

  // File-layer resolution of a plugin's configuration as a YAML value (null when
  // nothing is configured). Honours <NAME>_ENABLE=false and <NAME>_CONFIG.
  Result<yaml::Value, ConfigError> get_plugin_config_value(std::string_view name) const;

  template <typename T>
  Result<T, ConfigError> get_plugin_config(std::string_view name) const {
    auto v = get_plugin_config_value(name);
    if (!v) return Err{std::move(v).error()};
    return convert_config<T>(v.value());
  }

 private:
  void changed() { generation_.fetch_add(1, std::memory_order_release); }
  // The global section with each value that does not read at its default (one WARN each, once);
  // none when that does not make it read.
  std::optional<GlobalConfig> settle_global(const yaml::Value& section);

  std::shared_ptr<const EnvSource> env_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::shared_mutex global_mu_;
  GlobalConfig global_;
  mutable std::shared_mutex sections_mu_;
  std::unordered_map<std::string, yaml::Value> sections_;
  mutable std::shared_mutex defaults_mu_;
  std::unordered_map<std::string, yaml::Value> defaults_;
  mutable std::shared_mutex meta_mu_;
  std::string config_path_;
  yaml::Value document_;
  std::mutex settled_mu_;
  std::set<std::string> settled_warned_;
};

}  // namespace ostrivel::config
