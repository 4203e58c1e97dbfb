#include "http/config_centre/state.hpp"

#include <mutex>
#include <set>

#include "yaml/json.hpp"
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
  auto j = yaml::to_json(g.serialize());
  if (!j || !j->is_object()) return nlohmann::json::object();
  return config_store::mask_secrets(*j);
}

nlohmann::json global_schema_record(const config::GlobalConfig& g) {
  using sdk::config::ConfigFieldSchema;
  using sdk::config::FieldType;
  using sdk::config::SchemaGroup;
  auto field = [](const char* name, FieldType type, const char* label, const char* description, nlohmann::json def,
                  const char* help = nullptr, const char* suffix = nullptr) {
    ConfigFieldSchema f;
    f.name = name;
    f.type = std::move(type);
    f.label = label;
    f.description = description;
    f.default_value = std::move(def);
    if (help) f.ui.help_text = help;
    if (suffix) f.ui.suffix = suffix;
    f.ui.column_span = 1;
    return f;
  };
  auto text = [](const char* pattern) {
    FieldType t = FieldType::string();
    if (pattern) t.pattern = pattern;
    return t;
  };
  FieldType level = FieldType::select({{"trace", "Trace", "Most detailed logging"},
                                       {"debug", "Debug", "Debug information"},
                                       {"info", "Info", "General information"},
                                       {"warn", "Warn", "Warnings only"},
                                       {"error", "Error", "Errors only"}});
  FieldType pulse = FieldType::integer();
  pulse.min = 1;
  pulse.max = 300;
  FieldType username = text("^[a-zA-Z0-9_-]{1,50}$");
  username.max_length = 50;
  std::vector<ConfigFieldSchema> fields = {
      field("log_level", level, "Log Level", "Server logging level", "info", "Controls the verbosity of log output"),
      field("disable_all", FieldType::boolean(), "Disable All Plugins", "Disable all plugins by default", false,
            "Plugins must explicitly enable to run"),
      field("enable_auth", FieldType::boolean(), "Enable Auth", "Enable authentication for streams", false),
      field("pulse_interval", pulse, "Pulse Interval", "Heartbeat pulse interval in seconds", 5, nullptr, " seconds"),
      field("public_ip", text(sdk::config::kPublicIpPattern), "Public IP", "Public IP address for NAT traversal", "",
            "Leave empty for auto-detection"),
      field("public_ipv6", text(sdk::config::kPublicIpv6Pattern), "Public IPv6", "Public IPv6 address for NAT traversal", "",
            "Leave empty for auto-detection"),
      field("fatal_dir", text(nullptr), "Fatal Log Directory", "Directory for fatal error logs", "",
            "Leave empty to disable fatal logging"),
      field("admin.enable_login", FieldType::boolean(), "Enable Login", "Enable admin login authentication", false,
            "Require authentication for admin interface"),
      field("admin.username", username, "Admin Username", "Admin login username", "admin"),
      // The built-in password is never shown: the field's default is the mask.
      field("admin.password", FieldType{FieldType::Kind::Password}, "Admin Password", "Admin login password",
            std::string(config_store::kSecretMask)),
      field("admin.jwt_secret", FieldType{FieldType::Kind::Password}, "JWT Secret", "Secret key for JWT token generation", "",
            "Leave empty to auto-generate"),
      field("admin.file_path", text(nullptr), "Admin File Path", "Path to admin panel files", ""),
  };
  std::vector<SchemaGroup> groups = {
      {"specific", "专属配置", std::nullopt,
       {"log_level", "disable_all", "enable_auth", "pulse_interval", "public_ip", "public_ipv6", "fatal_dir"}},
      {"admin", "Admin", "Admin panel configuration",
       {"admin.enable_login", "admin.username", "admin.password", "admin.jwt_secret", "admin.file_path"}}};
  struct Section {
    std::vector<ConfigFieldSchema> (*fields)();
    const char* name;
    const char* label;
    const char* description;
  };
  const Section sections[] = {
      {sdk::config::db_section_fields, "db", "Database", "Database configuration"},
      {sdk::config::publish_section_fields, "publish", "Publish", "Publisher configuration (overrides global settings)"},
      {sdk::config::subscribe_section_fields, "subscribe", "Subscribe", "Subscriber configuration (overrides global settings)"},
      {sdk::config::tcp_section_fields, "tcp", "TCP", "TCP transport configuration (overrides global settings)"},
      {sdk::config::udp_section_fields, "udp", "UDP", "UDP transport configuration (overrides global settings)"},
      {sdk::config::http_section_fields, "http", "HTTP", "HTTP transport configuration (overrides global settings)"},
      {sdk::config::quic_section_fields, "quic", "QUIC", "QUIC transport configuration (overrides global settings)"},
  };
  for (const auto& sec : sections) {
    SchemaGroup grp{sec.name, sec.label, sec.description, {}};
    for (auto& f : sec.fields()) {
      grp.fields.push_back(f.name);
      fields.push_back(std::move(f));
    }
    groups.push_back(std::move(grp));
  }
  sdk::config::PluginSchemaRecord r;
  r.version = "1.0.0";
  r.title = "全局配置";
  r.description = "配置所有插件的通用设置";
  r.fields = std::move(fields);
  r.groups = std::move(groups);
  r.defaults = global_config_json(g);
  try {
    return sdk::config::serialize_plugin_schema(std::move(r));
  } catch (const nlohmann::json::exception&) {
    return {{"version", "1.0.0"}, {"title", "全局配置"}, {"fields", nlohmann::json::array()}, {"groups", nlohmann::json::array()}};
  }
}

}  // namespace ostrivel::http
