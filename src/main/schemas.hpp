#pragma once
// Configuration schemas that start-up builds itself (RTMP, FLV, HLS, SRT, log rotation), the rule that
// adds the overridable global fields to a plugin's own ones, and the plugins' stored defaults.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "yaml/merge.hpp"
#include "yaml/value.hpp"
#include "sdk/config/global_schema.hpp"
#include "sdk/config/schema.hpp"

namespace ostrivel::manager::plugin {
class StructDefaults;
}

namespace ostrivel::main_app {

struct ComposedSchema {
  std::vector<sdk::config::ConfigFieldSchema> fields;
  std::vector<sdk::config::SchemaGroup> groups;
};

// The own fields, then the global fields of the sections whose names are not own ones; the groups of
// those sections followed by "specific" ("专属配置") listing the own fields.
ComposedSchema compose_plugin_schema(const std::vector<sdk::config::ConfigFieldSchema>& own,
                                     const std::vector<sdk::config::ConfigSection>& sections,
                                     std::vector<sdk::config::SchemaGroup> extra_groups = {});

// Default configurations as stored under the plugin's name (keys in their order).
yaml::Value rtmp_default_config();
yaml::Value flv_default_config();
yaml::Value hls_default_config();
yaml::Value srt_default_config();
yaml::Value logrotate_default_config();
// The live and meeting sections: the keys their plugins read, with the built-in values.
yaml::Value live_default_config();
yaml::Value meeting_default_config();

// The GB28181 record as the configuration centre shows it: the plugin's fields with the publish,
// subscribe and UDP overrides, its groups ending with "specific" and "sip".
sdk::config::PluginSchemaRecord gb28181_composite_schema();


// The records; the composite three hold only their own fields and no groups.
sdk::config::PluginSchemaRecord rtmp_config_schema();
sdk::config::PluginSchemaRecord flv_config_schema();
sdk::config::PluginSchemaRecord hls_config_schema();
sdk::config::PluginSchemaRecord srt_config_schema();
// The WebRTC record: its own fields, then the publish, subscribe and UDP overrides.
sdk::config::PluginSchemaRecord webrtc_config_schema();
// The room record: 40 fields in 7 groups (room settings, the meeting and live extensions as object
// fields, the public addresses, the publish, subscribe and HTTP overrides).
sdk::config::PluginSchemaRecord room_config_schema();

// The schemas registered at start-up, by plugin name; written during start-up only.
class ConfigSchemaStore {
 public:
  void put(const std::string& name, sdk::config::PluginSchemaRecord record);
  std::optional<sdk::config::PluginSchemaRecord> get(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, sdk::config::PluginSchemaRecord> schemas_;
};

// The plugins still to come: default configurations, and a schema record with one field per key.
yaml::Value rtsp_default_config();
yaml::Value room_default_config();
yaml::Value webrtc_default_config();
yaml::Value cluster_default_config();
sdk::config::PluginSchemaRecord schema_from_defaults(std::string title, std::string description,
                                                     const yaml::Value& defaults);

// Receives each record in its JSON form (the configuration centre's schema table).
using SchemaPublisher = std::function<void(const std::string& name, nlohmann::json record)>;

// Registers the schemas and default configurations of all 26 plugins, built or still to come, in
// the fixed order, then those of the live and meeting sections; logs "{} plugin config schema
// registered" for each.
void register_plugin_schemas(ConfigSchemaStore& store, manager::plugin::StructDefaults& defaults,
                             const SchemaPublisher& publish = {});
// The map fields of each plugin's schema (maps of user-named entries), by plugin name: a save
// that states one takes it whole (config::UnifiedConfig::set_whole_maps).
std::map<std::string, std::vector<yaml::KeyPath>, std::less<>> plugin_whole_maps();
// The default configuration of each plugin, by plugin name, as register_plugin_schemas registers
// it: what a stored change is laid over (config::UnifiedConfig::set_registered_defaults).
std::map<std::string, yaml::Value, std::less<>> plugin_registered_defaults();

}  // namespace ostrivel::main_app
