#include "http/config_centre/state.hpp"

#include <mutex>
#include <set>

#include "config/yaml/json.hpp"
#include "config_store/secrets.hpp"
#include "sdk/config/global_schema.hpp"
#include "sdk/config/schema_json.hpp"

namespace ostrivel::http {

void ConfigCenterState::put_schema(const std::string& name, nlohmann::json record) {
  std::unique_lock lk(mu_);
  schemas_.insert_or_assign(name, std::move(record));
}

std::optional<nlohmann::json> ConfigCenterState::schema_for(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = schemas_.find(name);
  if (it == schemas_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConfigCenterState::plugin_names() const {
  std::set<std::string> names;
  {
    std::shared_lock lk(mu_);
    for (const auto& [k, v] : schemas_) names.insert(k);
  }
  for (auto& n : road_.unified->config_manager()->plugin_names()) names.insert(std::move(n));
  return {names.begin(), names.end()};
}

nlohmann::json extract_schema_defaults(const nlohmann::json& record) {
  nlohmann::json out = nlohmann::json::object();
  if (!record.is_object()) return out;
  auto f = record.find("fields");
  if (f == record.end() || !f->is_array()) return out;
  for (const auto& e : *f) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    auto d = e.find("default");
    if (n == e.end() || !n->is_string() || d == e.end()) continue;
    out[n->get<std::string>()] = *d;
  }
  return out;
}

nlohmann::json global_config_json(const config::GlobalConfig& g) {
  auto j = config::yaml::to_json(g.serialize());
  if (!j || !j->is_object()) return nlohmann::json::object();
  return config_store::mask_secrets(*j);
}

nlohmann::json global_schema_record(const config::GlobalConfig& g) {
  using sdk::config::ConfigFieldSchema;
  using sdk::config::ConfigSection;
  using sdk::config::FieldType;
  const nlohmann::json values = global_config_json(g);
  auto field = [&values](std::string name, FieldType type, std::string label, std::string description) {
    ConfigFieldSchema f;
    f.name = name;
    f.type = std::move(type);
    f.label = std::move(label);
    f.description = std::move(description);
    nlohmann::json::json_pointer ptr("/" + [&] {
      std::string p = name;
      for (auto& c : p)
        if (c == '.') c = '/';
      return p;
    }());
    if (values.contains(ptr)) f.default_value = values.at(ptr);
    f.ui.column_span = 1;
    return f;
  };
  FieldType level = FieldType::select({{"trace", "Trace", std::nullopt},
                                       {"debug", "Debug", std::nullopt},
                                       {"info", "Info", std::nullopt},
                                       {"warn", "Warn", std::nullopt},
                                       {"error", "Error", std::nullopt}});
  FieldType pulse = FieldType::integer();
  pulse.min = 1;
  pulse.max = 300;
  std::vector<ConfigFieldSchema> fields = {
      field("log_level", level, "Log Level", "Minimum level of log lines"),
      field("enable_auth", FieldType::boolean(), "Enable Auth", "Authenticate publishers and players"),
      field("disable_all", FieldType::boolean(), "Disable All Plugins", "Plugins without a section stay off"),
      field("fatal_dir", FieldType{FieldType::Kind::FilePath}, "Fatal Log Directory", "Where crash reports are written"),
      field("pulse_interval", pulse, "Pulse Interval", "Seconds between internal pulses"),
      field("armed", FieldType::boolean(), "Armed", "Armed mode"),
      field("admin.enable_login", FieldType::boolean(), "Enable Login", "Configuration changes need the login"),
      field("admin.username", FieldType::string(), "Admin Username", "Administrator user name"),
      field("admin.password", FieldType{FieldType::Kind::Password}, "Admin Password", "Administrator password"),
      field("admin.jwt_secret", FieldType{FieldType::Kind::Password}, "JWT Secret", "Token signing key"),
      field("admin.file_path", FieldType{FieldType::Kind::FilePath}, "Admin UI File", "Administrator pages archive"),
  };
  const std::vector<ConfigSection> sections = {ConfigSection::Db,  ConfigSection::Publish, ConfigSection::Subscribe,
                                               ConfigSection::Tcp, ConfigSection::Udp,     ConfigSection::Http,
                                               ConfigSection::Quic};
  for (auto& f : sdk::config::global_config_schema(sections)) {
    nlohmann::json::json_pointer ptr("/" + [&] {
      std::string p = f.name;
      for (auto& c : p)
        if (c == '.') c = '/';
      return p;
    }());
    if (values.contains(ptr)) f.default_value = values.at(ptr);
    fields.push_back(std::move(f));
  }
  sdk::config::PluginSchemaRecord r;
  r.version = "1.0.0";
  r.title = "Global Configuration";
  r.description = "Settings shared by the server and every plugin";
  r.fields = std::move(fields);
  std::vector<sdk::config::SchemaGroup> groups = {
      {"global", "全局配置", std::nullopt,
       {"log_level", "enable_auth", "disable_all", "fatal_dir", "pulse_interval", "armed", "public_ip", "public_ipv6"}},
      {"admin", "管理后台", std::nullopt,
       {"admin.enable_login", "admin.username", "admin.password", "admin.jwt_secret", "admin.file_path"}}};
  for (auto& g : sdk::config::common_override_sections(sections))
    if (g.name != "network") groups.push_back(std::move(g));
  r.groups = std::move(groups);
  r.defaults = values;
  return sdk::config::serialize_plugin_schema(std::move(r));
}

}  // namespace ostrivel::http
