#include "sdk/config/global_schema.hpp"

#include <array>

namespace ostrivel::sdk::config {

bool operator==(const FieldType& a, const FieldType& b) {
  return a.kind == b.kind && a.pattern == b.pattern && a.max_length == b.max_length && a.min_length == b.min_length &&
         a.min == b.min && a.max == b.max && a.step == b.step && a.options == b.options && a.item == b.item &&
         a.fields == b.fields && a.unit == b.unit && a.rows == b.rows;
}

const char* kind_tag(FieldType::Kind k) {
  using K = FieldType::Kind;
  switch (k) {
    case K::String: return "string";
    case K::Number: return "number";
    case K::Integer: return "integer";
    case K::Boolean: return "boolean";
    case K::Select: return "select";
    case K::MultiSelect: return "multi_select";
    case K::Array: return "array";
    case K::Object: return "object";
    case K::Map: return "map";
    case K::TextArea: return "text_area";
    case K::Password: return "password";
    case K::FilePath: return "file_path";
    case K::Color: return "color";
    case K::Duration: return "duration";
    case K::Size: return "size";
    case K::Port: return "port";
    case K::IpAddress: return "ip_address";
    case K::Url: return "url";
    case K::Email: return "email";
  }
  return "string";
}

namespace {

ConfigFieldSchema field(const char* key, const char* label, FieldType type, nlohmann::json def) {
  ConfigFieldSchema f;
  f.name = key;
  f.type = std::move(type);
  f.label = label;
  f.default_value = std::move(def);
  return f;
}

ConfigFieldSchema text(const char* key, const char* label, const char* def) {
  return field(key, label, FieldType::string(), def);
}
ConfigFieldSchema integer(const char* key, const char* label, std::int64_t def) {
  return field(key, label, FieldType::integer(), def);
}
ConfigFieldSchema flag(const char* key, const char* label, bool def) {
  return field(key, label, FieldType::boolean(), def);
}

std::vector<ConfigFieldSchema> section_fields(ConfigSection s) {
  switch (s) {
    case ConfigSection::Publish:
      return {integer("publish.max_count", "Max Publishers", 0),
              flag("publish.kick_exist", "Kick Existing", false),
              integer("publish.publish_timeout", "Publish Timeout", 10),
              integer("publish.wait_close_timeout", "Wait Close Timeout", 0),
              integer("publish.delay_close_time", "Delay Close Time", 0),
              integer("publish.idle_timeout", "Idle Timeout", 0),
              integer("publish.buffer_time", "Buffer Time", 0),
              text("publish.key", "Stream Key", ""),
              text("publish.secret_arg_name", "Secret Arg Name", "secret"),
              text("publish.expire_arg_name", "Expire Arg Name", "expire"),
              integer("publish.ring_size", "Ring Buffer Size", 256),
              integer("publish.speed_limit", "Speed Limit", 0)};
    case ConfigSection::Subscribe:
      return {integer("subscribe.max_count", "Max Subscribers", 0),
              integer("subscribe.sub_timeout", "Subscribe Timeout", 10),
              integer("subscribe.wait_timeout", "Wait Timeout", 10),
              integer("subscribe.buffer_time", "Subscribe Buffer Time", 0),
              flag("subscribe.iframe_only", "I-Frame Only", false),
              flag("subscribe.sub_video", "Receive Video", true),
              flag("subscribe.sub_audio", "Receive Audio", true),
              flag("subscribe.sub_data", "Receive Data", true),
              integer("subscribe.speed_limit", "Subscribe Speed Limit", 0)};
    case ConfigSection::Tcp:
      return {text("tcp.listen_addr", "TCP Listen Address", ""),
              text("tcp.listen_addr_tls", "TCP TLS Listen Address", ""),
              flag("tcp.no_delay", "TCP No Delay", true),
              integer("tcp.read_buffer_size", "TCP Read Buffer", 65536),
              integer("tcp.write_buffer_size", "TCP Write Buffer", 65536)};
    case ConfigSection::Udp:
      return {text("udp.listen_addr", "UDP Listen Address", ""),
              integer("udp.read_buffer_size", "UDP Read Buffer", 65536),
              integer("udp.write_buffer_size", "UDP Write Buffer", 65536)};
    case ConfigSection::Http:
      return {text("http.listen_addr", "HTTP Listen Address", ""),
              flag("http.cors", "Enable CORS", true),
              integer("http.read_timeout", "HTTP Read Timeout", 30),
              integer("http.write_timeout", "HTTP Write Timeout", 30)};
    case ConfigSection::Quic:
      return {text("quic.listen_addr", "QUIC Listen Address", ""),
              flag("quic.auto_listen", "Auto Listen", true),
              flag("quic.enable_datagrams", "Enable Datagrams", true),
              integer("quic.keep_alive_period", "Keep Alive Period", 10),
              integer("quic.max_idle_timeout", "Max Idle Timeout", 30)};
    case ConfigSection::Db:
      return {field("db.type", "Database Type",
                    FieldType::select({{"sqlite", "SQLite", std::nullopt},
                                       {"mysql", "MySQL", std::nullopt},
                                       {"postgres", "PostgreSQL", std::nullopt}}),
                    "sqlite"),
              text("db.dsn", "Database DSN", "vx9.db"),
              integer("db.max_open_conns", "Max Open Connections", 100),
              integer("db.max_idle_conns", "Max Idle Connections", 25),
              integer("db.conn_max_lifetime", "Connection Max Lifetime", 300)};
  }
  return {};
}

std::pair<const char*, const char*> group_name(ConfigSection s) {
  switch (s) {
    case ConfigSection::Publish: return {"publish", "Publish"};
    case ConfigSection::Subscribe: return {"subscribe", "Subscribe"};
    case ConfigSection::Tcp: return {"tcp", "TCP"};
    case ConfigSection::Udp: return {"udp", "UDP"};
    case ConfigSection::Http: return {"http", "HTTP"};
    case ConfigSection::Quic: return {"quic", "QUIC"};
    case ConfigSection::Db: return {"db", "Database"};
  }
  return {"", ""};
}

constexpr const char* kGroupDescription = "Common override configuration";

}  // namespace

std::vector<ConfigFieldSchema> global_config_schema(const std::vector<ConfigSection>& sections) {
  std::vector<ConfigFieldSchema> out{text("public_ip", "Public IP", ""), text("public_ipv6", "Public IPv6", "")};
  for (ConfigSection s : sections) {
    for (auto& f : section_fields(s)) out.push_back(std::move(f));
  }
  return out;
}

std::vector<SchemaGroup> common_override_sections(const std::vector<ConfigSection>& sections) {
  std::vector<SchemaGroup> out{{"network", "Network", kGroupDescription, {"public_ip", "public_ipv6"}}};
  for (ConfigSection s : sections) {
    auto [name, label] = group_name(s);
    SchemaGroup g{name, label, kGroupDescription, {}};
    for (const auto& f : section_fields(s)) g.fields.push_back(f.name);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace ostrivel::sdk::config
