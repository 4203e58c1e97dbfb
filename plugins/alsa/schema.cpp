/*
 * Describes the plugin's settings as a schema record, with each field's default and the defaults
 * object taken from one default-built AlsaConfig so that they can't drift apart from the struct.
 */
#include "alsa/schema.hpp"

#include <nlohmann/json.hpp>

#include "alsa/config.hpp"

namespace plugin_alsa {

ostrivel::sdk::config::PluginSchemaRecord alsa_config_schema() {
  using ostrivel::sdk::config::ConfigFieldSchema;
  using ostrivel::sdk::config::FieldType;
  const AlsaConfig d;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "ALSA Plugin Configuration";
  r.description = "ALSA audio capture plugin";
  const auto field = ostrivel::sdk::config::labelled_field;
  // The order counts: the schema test looks up default_format by its index, 2.
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable ALSA plugin", d.enable),
      field("auto_detect", FieldType::boolean(), "Auto Detect", "Auto-detect ALSA devices", d.auto_detect),
      field("default_format", FieldType::string(), "Default Format", "Default audio format", d.default_format),
      field("default_sample_rate", FieldType::integer(), "Default Sample Rate", "Default sample rate in Hz",
            d.default_sample_rate),
      field("default_channels", FieldType::integer(), "Default Channels", "Default channel count", d.default_channels),
      field("timeout", FieldType::integer(), "Timeout", "Timeout for device operations (ms)", d.timeout),
  };
  // Names the fields again by their keys, so a field added, renamed or removed above needs the
  // same change here.
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{
      {"specific",
       "专属配置",
       std::nullopt,
       {"enable", "auto_detect", "default_format", "default_sample_rate", "default_channels", "timeout"}}};
  // Covers the whole config, including the devices list, which has no field entry above.
  r.defaults = to_json(d);
  return r;
}

}  // namespace plugin_alsa
