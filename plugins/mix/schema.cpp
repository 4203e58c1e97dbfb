/*
 * Builds the schema record of the mix settings: labelled fields, one display group and the default
 * values, all taken from one MixConfig.
 */
#include "mix/schema.hpp"

#include <nlohmann/json.hpp>

#include "mix/config.hpp"

namespace plugin_mix {

ostrivel::sdk::config::PluginSchemaRecord mix_config_schema() {
  using ostrivel::sdk::config::ConfigFieldSchema;
  using ostrivel::sdk::config::FieldType;
  // The struct's own member values, false and four zeros, not those of mix_starting_config().
  const MixConfig d;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Mix Plugin Configuration";
  r.description = "Stream mixing and composition plugin";
  const auto field = ostrivel::sdk::config::labelled_field;
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin", d.enable),
      field("max_streams", FieldType::integer(), "Max Streams", "Maximum number of input streams", d.max_streams),
      field("output_width", FieldType::integer(), "Output Width", "Output video width", d.output_width),
      field("output_height", FieldType::integer(), "Output Height", "Output video height", d.output_height),
      field("fps", FieldType::integer(), "FPS", "Output frame rate", d.fps),
  };
  // The group refers to fields by key, so a renamed or added field has to be changed here as well.
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{
      {"specific", "专属配置", std::nullopt, {"enable", "max_streams", "output_width", "output_height", "fps"}}};
  // Written by the same function as the configuration, which keeps the key names in step.
  r.defaults = write_mix_config(d);
  return r;
}

}  // namespace plugin_mix
