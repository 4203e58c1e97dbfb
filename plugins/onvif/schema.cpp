#include "onvif/schema.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "onvif/config.hpp"
#include "sdk/config/global_schema.hpp"

namespace plugin_onvif {

ostrivel::sdk::config::PluginSchemaRecord onvif_config_schema() {
  using ostrivel::sdk::config::FieldType;
  const OnvifPluginConfig d;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "ONVIF Plugin Configuration";
  r.description = "ONVIF device discovery and management plugin";
  auto field = [](const char* name, FieldType type, const char* label, const char* description, nlohmann::json v) {
    const bool none = v.is_null();
    auto f = ostrivel::sdk::config::labelled_field(name, std::move(type), label, description, std::move(v));
    if (none) f.default_value.reset();
    return f;
  };
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable the plugin", d.enable),
      field("discover_interval", FieldType::integer(), "Discover Interval",
            "Device discovery interval in seconds (0 = disabled)", d.discover_interval),
      field("auto_add", FieldType::boolean(), "Auto Add", "Automatically add discovered devices", d.auto_add),
      field("auto_pull", FieldType::boolean(), "Auto Pull", "Automatically pull streams from discovered devices",
            d.auto_pull),
      field("default_username", FieldType::string(), "Default Username", "Default username for devices", nullptr),
      field("default_password", FieldType::string(), "Default Password", "Default password for devices", nullptr),
      field("discovery_timeout", FieldType::integer(), "Discovery Timeout", "Discovery timeout in seconds",
            d.discovery_timeout),
      field("connection_timeout", FieldType::integer(), "Connection Timeout", "Connection timeout in seconds",
            d.connection_timeout),
  };
  std::set<std::string> names;
  std::vector<std::string> own;
  for (const auto& f : r.fields) {
    names.insert(f.name);
    own.push_back(f.name);
  }
  // The shared override fields every plugin section may carry, as the other plugins' schemas do.
  using ostrivel::sdk::config::ConfigSection;
  const std::vector<ConfigSection> sections = {ConfigSection::Publish, ConfigSection::Http, ConfigSection::Tcp,
                                               ConfigSection::Udp,     ConfigSection::Subscribe, ConfigSection::Quic,
                                               ConfigSection::Db};
  for (auto& g : ostrivel::sdk::config::global_config_schema(sections))
    if (!names.count(g.name)) r.fields.push_back(std::move(g));
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{{"specific", "专属配置", std::nullopt, own}};
  r.defaults = nlohmann::json::parse(write_config(d).dump());
  return r;
}

}  // namespace plugin_onvif
