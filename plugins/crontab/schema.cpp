/*
 * Builds the plugin's configuration document: fields, defaults and one group that shows them. The
 * defaults are made first from CrontabConfig, and each field then takes its own from that object,
 * so the two can't disagree.
 */
#include "crontab/schema.hpp"

#include "crontab/plugin.hpp"

namespace plugin_crontab {

ostrivel::sdk::config::PluginSchemaRecord crontab_config_schema() {
  using ostrivel::sdk::config::FieldType;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Crontab Plugin Configuration";
  r.description = "Scheduled recording and task management plugin";
  r.defaults = CrontabConfig::defaults().to_json();
  // Reads r.defaults by reference, so it may be called only after that is filled. A name that
  // to_json does not write makes at() throw.
  auto field = [&](const char* name, FieldType type, const char* label, const char* description) {
    return ostrivel::sdk::config::labelled_field(name, std::move(type), label, description, r.defaults.at(name));
  };
  FieldType format = FieldType::string();
  // The anchors demand a whole match: "mp4" passes, "mp4x" does not. The default format has to
  // stay in this list.
  format.pattern = "^(mp4|flv|ts|mkv)$";
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin"),
      field("timezone", FieldType::string(), "Timezone", "Timezone for schedule (e.g., Asia/Shanghai, UTC)"),
      field("retry_interval", FieldType::integer(), "Retry Interval", "Retry interval in seconds"),
      field("max_retries", FieldType::integer(), "Max Retries", "Maximum retry count (-1 for infinite)"),
      field("check_interval", FieldType::integer(), "Check Interval", "Check interval in seconds"),
      field("format", format, "Format", "Recording format (mp4, flv, etc.)"),
      field("output_dir", FieldType::string(), "Output Directory", "Recording output directory"),
  };
  // Collected from the fields, so a field added above joins the group in the same order.
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{{"specific", "专属配置", std::nullopt, names}};
  return r;
}

}  // namespace plugin_crontab
