#include "transcode/schema.hpp"

#include <nlohmann/json.hpp>

#include "sdk/config/record_schema.hpp"
#include "transcode/config.hpp"

namespace plugin_transcode {

ostrivel::sdk::config::PluginSchemaRecord transcode_config_schema() {
  using ostrivel::sdk::config::ConfigFieldSchema;
  using ostrivel::sdk::config::FieldType;
  const TranscodePluginConfig defaults;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Transcode Plugin Configuration";
  r.description = "FFmpeg-based transcoding plugin";
  const auto field = ostrivel::sdk::config::labelled_field;
  FieldType rtmp = FieldType::string();
  rtmp.pattern = "^rtmp://.+$";
  // The publish rules are read by the plugin's own shape: a map of rules, each a record.
  FieldType rules = FieldType{FieldType::Kind::Object};
  for (const auto& m : config_shape().fields)
    if (m.name == "onpub") rules = ostrivel::sdk::config::member_type(m);
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin", defaults.enable),
      field("ffmpeg_path", FieldType::string(), "FFmpeg Path", "FFmpeg binary path (only used in process mode)",
            defaults.ffmpeg_path),
      field("local_rtmp", rtmp, "Local RTMP", "Base RTMP URL used as FFmpeg input (e.g. rtmp://127.0.0.1/live)",
            defaults.local_rtmp),
      field("onpub", rules, "Publish Rules",
            "A regular expression over stream paths per rule, each with its outputs (target and options)",
            nlohmann::json::object()),
  };
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{
      {"specific", "专属配置", std::nullopt, {"enable", "ffmpeg_path", "local_rtmp", "onpub"}}};
  r.defaults = nlohmann::json::parse(write_config(defaults).dump());
  return r;
}

}  // namespace plugin_transcode
