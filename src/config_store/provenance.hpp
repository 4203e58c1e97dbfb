#pragma once
// Where each field of a plugin's configuration comes from: built-in default, global section, the
// plugin's registered defaults, the file, the database, the environment or a run-time change.
// Values are shown with their secrets masked.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/unified.hpp"
#include "sdk/config/key_table.hpp"

namespace ostrivel::config_store {

// Fallback: a layer's value that does not read, replaced by its default (the entry's value); its
// detail says whose value did not read.
enum class ConfigSource { StructDefault, GlobalInherit, PluginDefault, File, Database, Environment, StreamPath, RuntimeModify, Fallback };
std::string_view to_text(ConfigSource s);

struct ConfigValueSource {
  nlohmann::json value;
  ConfigSource source = ConfigSource::StructDefault;
  std::optional<std::string> source_detail;
};

struct ConfigSourceInfo {
  std::string plugin_name;
  std::string timestamp;
  std::map<std::string, ConfigValueSource> fields;
  nlohmann::json to_json() const;
};

using StructDefaultLookup = std::function<std::optional<yaml::Value>(const std::string&)>;

// Adds one entry per leaf of `v` under its dotted path (a later layer replaces an earlier one).
void flatten_config_paths(const yaml::Value& v, const std::string& prefix, ConfigSource layer,
                          const std::optional<std::string>& detail, std::map<std::string, ConfigValueSource>& out);

// The known sections (db/database, tcp, udp, http, quic, publish, subscribe) read the way loading
// reads them and written back under their canonical keys, so a key given by an alias
// ("tcp.listenaddr") is credited to its field ("tcp.listen_addr"); other entries are copied.
yaml::Value normalize_plugin_sections(const yaml::Value& v);

// An environment override's text as a value: booleans, integers, floats, else text.
nlohmann::json env_override_json(const std::string& text);

// None when no layer yields a field. `dsn` names the database layer (its password masked). A
// field a layer names by another of its keys in `keys` ("ChunkSize") is credited to the field's
// own path ("chunk_size"), so that each field has one entry, from the layer that wins.
std::optional<ConfigSourceInfo> resolve_config_source(const config::UnifiedConfig& unified, const std::string& plugin,
                                                      const StructDefaultLookup& struct_defaults, const std::string& dsn,
                                                      const sdk::config::KeyTable& keys = {});

}  // namespace ostrivel::config_store
