// The network writer first: its header names the configuration model relative to its own namespace.
#include "sdk/network/yaml.hpp"

#include "main/schemas.hpp"

#include <mutex>
#include <set>

#include "base/log.hpp"
#include "crontab/plugin.hpp"
#include "crontab/schema.hpp"
#include "config/yaml/json.hpp"
#include "manager/plugin/config_lookup.hpp"
#include "mp4/config.hpp"
#include "mp4/schema.hpp"
#include "sdk/network/yaml.hpp"

namespace ostrivel::main_app {
namespace {

const Logger log{"ostrivel"};
using sdk::config::ConfigFieldSchema;
using sdk::config::ConfigSection;
using sdk::config::FieldType;
using sdk::config::PluginSchemaRecord;
using Value = config::yaml::Value;

Value parse_mapping(std::string_view text) { return std::move(config::yaml::parse(text)).value(); }

// "enable" first, then the shared network part, then the rest.
Value with_network(std::string_view enable_yaml, std::string_view rest_yaml) {
  Value m = parse_mapping(enable_yaml);
  (void)sdk::network::global_config_to_yaml(sdk::network::PluginNetworkConfig{}, m);
  Value rest = parse_mapping(rest_yaml);
  for (auto& e : rest.entries()) m.entries().push_back(e);
  return m;
}

nlohmann::json json_of(const Value& v) { return config::yaml::to_json(v).value_or(nlohmann::json::object()); }

nlohmann::json field_default(const nlohmann::json& defaults, const char* key) {
  return defaults.contains(key) ? defaults.at(key) : nlohmann::json();
}

ConfigFieldSchema field(std::string name, FieldType type, std::string label, std::optional<std::string> description,
                        nlohmann::json def, std::optional<std::string> help = std::nullopt,
                        std::optional<std::string> suffix = std::nullopt, std::uint32_t span = 1) {
  ConfigFieldSchema f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.label = std::move(label);
  f.description = std::move(description);
  f.default_value = std::move(def);
  f.ui.help_text = std::move(help);
  f.ui.suffix = std::move(suffix);
  f.ui.column_span = span;
  return f;
}

FieldType integer(std::optional<double> min, std::optional<double> max) {
  FieldType t = FieldType::integer();
  t.min = min;
  t.max = max;
  return t;
}

std::vector<std::string> names_of(const std::vector<ConfigFieldSchema>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.name);
  return out;
}

}  // namespace

ComposedSchema compose_plugin_schema(const std::vector<ConfigFieldSchema>& own, const std::vector<ConfigSection>& sections,
                                     std::vector<sdk::config::SchemaGroup> extra_groups) {
  ComposedSchema out;
  out.fields = own;
  std::set<std::string> taken;
  for (const auto& f : own) taken.insert(f.name);
  for (auto& g : sdk::config::global_config_schema(sections)) {
    if (!taken.count(g.name)) out.fields.push_back(std::move(g));
  }
  out.groups = sdk::config::common_override_sections(sections);
  out.groups.push_back(sdk::config::SchemaGroup{"specific", "专属配置", std::nullopt, names_of(own)});
  for (auto& g : extra_groups) out.groups.push_back(std::move(g));
  return out;
}

Value rtmp_default_config() { return with_network("enable: true\n", "chunk_size: 4096\n"); }
Value flv_default_config() { return with_network("enable: true\n", "chunked: true\nbuffer_size: 65536\n"); }
Value srt_default_config() {
  return parse_mapping("enable: true\nlisten_addr: \":6000\"\npassphrase: null\nlatency_ms: 120\nmax_bandwidth: 0\n");
}
Value logrotate_default_config() {
  return parse_mapping(
      "enable: true\npath: \"./logs\"\nmax_size: 10485760\nmax_files: 7\nrotate_interval: daily\nlevel: info\n"
      "prefix: ostrivel\nextension: log\ndate_format: \"%Y-%m-%d\"\n");
}

Value mp4_default_config() { return config::yaml::from_json(plugin_mp4::Mp4PluginConfig::defaults().to_json()); }
Value crontab_default_config() {
  return config::yaml::from_json(plugin_crontab::CrontabConfig::defaults().to_json());
}

PluginSchemaRecord rtmp_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "RTMP Plugin Configuration";
  r.description = "Configure RTMP server settings";
  r.defaults = json_of(rtmp_default_config());
  r.fields = {
      field("enable", FieldType::boolean(), "Enable Plugin", std::nullopt, field_default(r.defaults, "enable"),
            "When disabled, RTMP protocol will not be available"),
      field("chunk_size", integer(128, 65536), "Chunk Size", "RTMP chunk size in bytes",
            field_default(r.defaults, "chunk_size"), "Larger values improve throughput but increase latency", " bytes"),
  };
  return r;
}

PluginSchemaRecord flv_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "FLV Plugin Configuration";
  r.description = "Configure FLV server settings";
  r.defaults = json_of(flv_default_config());
  r.fields = {
      field("enable", FieldType::boolean(), "Enable Plugin", std::nullopt, field_default(r.defaults, "enable"),
            "When disabled, FLV protocol will not be available"),
      field("chunked", FieldType::boolean(), "Chunked Transfer Encoding",
            "Enable HTTP chunked transfer encoding for FLV streaming", field_default(r.defaults, "chunked"),
            "Improves streaming performance by sending data in chunks"),
      field("buffer_size", integer(1024, 10485760), "Buffer Size", "Buffer size in bytes for FLV streaming",
            field_default(r.defaults, "buffer_size"), "Range: 1024 - 10MB", " bytes"),
  };
  return r;
}

PluginSchemaRecord srt_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "SRT Plugin Configuration";
  r.description = "SRT (Secure Reliable Transport) streaming plugin";
  r.defaults = json_of(srt_default_config());
  FieldType addr = FieldType::string();
  addr.pattern = "^.*:\\d+$";
  FieldType pass = FieldType::string();
  pass.min_length = 10;
  pass.max_length = 79;
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin", field_default(r.defaults, "enable")),
      field("listen_addr", addr, "Listen Address", "Listen address (e.g., :6000 or 0.0.0.0:6000)",
            field_default(r.defaults, "listen_addr")),
      field("passphrase", pass, "Passphrase", "Encryption passphrase (must be 10-79 characters if set)",
            field_default(r.defaults, "passphrase")),
      field("latency_ms", integer(std::nullopt, std::nullopt), "Latency", "Latency in milliseconds",
            field_default(r.defaults, "latency_ms")),
      field("max_bandwidth", integer(std::nullopt, std::nullopt), "Max Bandwidth",
            "Maximum bandwidth in bytes per second (0 = unlimited)", field_default(r.defaults, "max_bandwidth")),
  };
  return r;
}

PluginSchemaRecord logrotate_config_schema() {
  PluginSchemaRecord r;
  r.version = "1.0.0";
  r.title = "LogRotate Plugin";
  r.description = "Log file rotation and management plugin";
  r.defaults = json_of(logrotate_default_config());
  FieldType size{FieldType::Kind::Size};
  size.min = 1024;
  size.max = 1073741824;
  size.unit = "bytes";
  FieldType level = FieldType::select({{"trace", "Trace", std::nullopt},
                                       {"debug", "Debug", std::nullopt},
                                       {"info", "Info", std::nullopt},
                                       {"warn", "Warn", std::nullopt},
                                       {"error", "Error", std::nullopt}});
  r.fields = {
      field("path", FieldType{FieldType::Kind::FilePath}, "Log Path", "Log directory path",
            field_default(r.defaults, "path"), "Directory where log files will be stored", std::nullopt, 2),
      field("max_size", size, "Max Size", "Maximum file size before rotation", field_default(r.defaults, "max_size"),
            "10MB by default"),
      field("max_files", integer(1, 100), "Max Files", "Maximum number of rotated files to keep",
            field_default(r.defaults, "max_files"), "Old files will be deleted"),
      field("level", level, "Log Level", "Log level filter", field_default(r.defaults, "level"),
            "Minimum log level to record"),
  };
  return r;
}

void ConfigSchemaStore::put(const std::string& name, PluginSchemaRecord record) {
  std::unique_lock lk(mu_);
  schemas_.insert_or_assign(name, std::move(record));
}

std::optional<PluginSchemaRecord> ConfigSchemaStore::get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = schemas_.find(name);
  if (it == schemas_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConfigSchemaStore::names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, r] : schemas_) out.push_back(n);
  return out;
}

void register_plugin_schemas(ConfigSchemaStore& store, manager::plugin::StructDefaults& defaults) {
  struct Row {
    const char* name;
    PluginSchemaRecord (*schema)();
    Value (*defaults)();
    std::vector<ConfigSection> sections;  // empty: not composite
  };
  const std::vector<Row> rows = {
      {"rtmp", rtmp_config_schema, rtmp_default_config,
       {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Tcp}},
      {"flv", flv_config_schema, flv_default_config,
       {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Http}},
      {"srt", srt_config_schema, srt_default_config, {ConfigSection::Publish, ConfigSection::Subscribe}},
      {"logrotate", logrotate_config_schema, logrotate_default_config, {}},
      {"mp4", plugin_mp4::mp4_config_schema, mp4_default_config, {}},  // composes its common part itself
      {"crontab", plugin_crontab::crontab_config_schema, crontab_default_config, {}},
  };
  for (const auto& row : rows) {
    PluginSchemaRecord record = row.schema();
    if (!row.sections.empty()) {
      auto composed = compose_plugin_schema(record.fields, row.sections);
      record.fields = std::move(composed.fields);
      record.groups = std::move(composed.groups);
    }
    store.put(row.name, std::move(record));
    defaults.register_struct_default(row.name, row.defaults());
    log.info("{} plugin config schema registered", row.name);
  }
}

}  // namespace ostrivel::main_app
