/*
 * Describes the plugin's settings for a configuration interface: the fields with their labels,
 * their grouping and the default values.
 */
#include "v4l2/schema.hpp"

#include <nlohmann/json.hpp>

#include "v4l2/config.hpp"

namespace plugin_v4l2 {

ostrivel::sdk::config::PluginSchemaRecord v4l2_config_schema() {
  using ostrivel::sdk::config::ConfigFieldSchema;
  using ostrivel::sdk::config::FieldType;
  // The defaults come from a default-built V4l2Config, the same values read_v4l2_config falls back
  // to for its own keys, so a changed default reaches the schema by itself.
  const V4l2Config d;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "V4L2 Plugin Configuration";
  r.description = "Video4Linux2 camera capture plugin";
  const auto field = ostrivel::sdk::config::labelled_field;
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable V4L2 plugin", d.enable),
      field("auto_detect", FieldType::boolean(), "Auto Detect", "Auto-detect V4L2 devices", d.auto_detect),
      field("watch_hotplug", FieldType::boolean(), "Watch Hotplug", "Watch for hot-plug events", d.watch_hotplug),
      field("input", FieldType::integer(), "Input Index", "Default video input index", d.input),
      field("buffer_count", FieldType::integer(), "Buffer Count", "Default buffer count", d.buffer_count),
      field("timeout", FieldType::integer(), "Timeout", "Timeout for device operations (ms)", d.timeout),
  };
  // Names the fields by key, so a field that is added or renamed above has to be changed here and
  // in the defaults as well.
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{
      {"specific", "专属配置", std::nullopt, {"enable", "auto_detect", "watch_hotplug", "input", "buffer_count", "timeout"}}};
  // Also holds devices, as an empty array, although the list has no field entry above.
  r.defaults = {{"enable", d.enable},         {"devices", nlohmann::json::array()}, {"auto_detect", d.auto_detect},
                {"watch_hotplug", d.watch_hotplug}, {"input", d.input},           {"buffer_count", d.buffer_count},
                {"timeout", d.timeout}};
  return r;
}

}  // namespace plugin_v4l2
