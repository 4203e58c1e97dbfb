/*
 * Describes the plugin's settings so that a configuration form can be built from them: fields,
 * default values and groups. The default configuration is turned into JSON first, and the plugin's
 * own fields then take their defaults from it by name. Shared fields and groups from the SDK are
 * merged in afterwards, and the plugin's own definition wins where field names collide.
 */
#include "mp4/schema.hpp"

#include <set>

#include "mp4/config.hpp"
#include "sdk/config/global_schema.hpp"

namespace plugin_mp4 {
namespace {

using ostrivel::sdk::config::ConfigFieldSchema;
using ostrivel::sdk::config::FieldType;

ConfigFieldSchema field(const char* name, FieldType type, const char* label, const char* description,
                        const nlohmann::json& defaults) {
  ConfigFieldSchema f;
  f.name = name;
  f.type = std::move(type);
  f.label = label;
  f.description = description;
  // at() throws when the key is absent, so a field name that the serialized defaults lack makes
  // the whole schema call fail.
  f.default_value = defaults.at(name);
  f.ui.column_span = 1;
  return f;
}

}  // namespace

ostrivel::sdk::config::PluginSchemaRecord mp4_config_schema() {
  using ostrivel::sdk::config::ConfigSection;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "MP4 Plugin Configuration";
  r.description = "MP4 recording and playback plugin";
  r.defaults = Mp4PluginConfig::defaults().to_json();
  FieldType number{FieldType::Kind::Number};
  FieldType pattern = FieldType::string();
  // Braces admit placeholders, while a slash or an empty value does not match: {stream}.mp4 fits,
  // a/b.mp4 does not.
  pattern.pattern = "^[a-zA-Z0-9_{}\\-\\.]+$";
  const auto& d = r.defaults;
  std::vector<ConfigFieldSchema> own = {
      field("enable", FieldType::boolean(), "Enable", "Enable the plugin", d),
      field("record_path", FieldType::string(), "Record Path", "Recording directory path", d),
      field("fragment", FieldType::boolean(), "Fragment", "Enable fragmented MP4 (fMP4)", d),
      field("fragment_duration", FieldType::integer(), "Fragment Duration", "Fragment duration in seconds (for fMP4)", d),
      field("max_file_size", FieldType::integer(), "Max File Size", "Maximum file size in bytes (0 = unlimited)", d),
      field("max_duration", FieldType::integer(), "Max Duration", "Maximum recording duration in seconds (0 = unlimited)",
            d),
      field("before_duration", FieldType::integer(), "Before Duration",
            "Event recording: duration before event in seconds", d),
      field("after_duration", FieldType::integer(), "After Duration", "Event recording: duration after event in seconds",
            d),
      field("expire_days", FieldType::integer(), "Expire Days", "Auto-delete recordings after N days (0 = never)", d),
      field("disk_max_percent", number, "Disk Max Percent", "Maximum disk usage percentage (0 = unlimited)", d),
      field("auto_recovery", FieldType::boolean(), "Auto Recovery", "Auto-recover corrupted files", d),
      field("filename_pattern", pattern, "Filename Pattern",
            "File naming pattern. Supports: {stream}, {date}, {time}, {timestamp}", d),
  };
  const std::vector<ConfigSection> sections = {ConfigSection::Publish, ConfigSection::Subscribe};
  // The set answers whether a name is taken; the vector keeps the declared order for the group
  // built at the end.
  std::set<std::string> names;
  std::vector<std::string> own_names;
  for (const auto& f : own) {
    names.insert(f.name);
    own_names.push_back(f.name);
  }
  r.fields = own;
  // Own fields are already in place, so a shared field of the same name is skipped and the
  // plugin's label and default stay.
  for (auto& g : ostrivel::sdk::config::global_config_schema(sections))
    if (!names.count(g.name)) r.fields.push_back(std::move(g));
  auto groups = ostrivel::sdk::config::common_override_sections(sections);
  groups.push_back({"specific", "专属配置", std::nullopt, own_names});
  r.groups = std::move(groups);
  return r;
}

}  // namespace plugin_mp4
