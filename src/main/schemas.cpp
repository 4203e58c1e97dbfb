// The network writer first: its header names the configuration model relative to its own namespace.
#include "sdk/network/yaml.hpp"
#include "yaml/merge.hpp"

#include "main/schemas.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "crontab/plugin.hpp"
#include "crontab/schema.hpp"
#include "crypto/schema.hpp"
#include "debug/plugin.hpp"
#include "gb28181/config.hpp"
#include "yaml/json.hpp"
#include "manager/plugin/config_lookup.hpp"
#include "mix/schema.hpp"
#include "mp4/config.hpp"
#include "mp4/schema.hpp"
#include "onvif/schema.hpp"
#include "rtmp/plugin.hpp"
#include "cluster/schema.hpp"
#include "sei/plugin.hpp"
#include "snap/schema.hpp"
#include "report/plugin.hpp"
#include "rtsp/plugin.hpp"
#include "test/config.hpp"
#include "transcode/schema.hpp"
#include "alsa/schema.hpp"
#include "homekit/plugin.hpp"
#include "live/config.hpp"
#include "logrotate/schema.hpp"
#include "meeting/plugin.hpp"
#include "v4l2/schema.hpp"
#include "webtransport/schema.hpp"
#include "user_system/schema.hpp"
#include "webrtc/config.hpp"
#include "sdk/network/yaml.hpp"
#include "config_store/secrets.hpp"
#include "sdk/config/schema_json.hpp"

#include <functional>

namespace ostrivel::main_app {
namespace {

const Logger log{"ostrivel"};
using sdk::config::ConfigFieldSchema;
using sdk::config::ConfigSection;
using sdk::config::FieldType;
using sdk::config::PluginSchemaRecord;
using Value = yaml::Value;

// The value is taken without testing the parse for an error, so this is meant for the YAML
// literals written here. Text from outside the program needs its own check of the result before
// use.
Value parse_mapping(std::string_view text) { return std::move(yaml::parse(text)).value(); }

// "enable" first, then the shared network part, then the rest.
Value with_network(std::string_view enable_yaml, std::string_view rest_yaml) {
  // The order of the three steps is the order of the keys in the stored section, since each step
  // appends to the same mapping. The network part is that of a default PluginNetworkConfig; a
  // plugin that needs another address builds its section by hand, as rtsp_default_config does.
  Value m = parse_mapping(enable_yaml);
  (void)sdk::network::global_config_to_yaml(sdk::network::PluginNetworkConfig{}, m);
  Value rest = parse_mapping(rest_yaml);
  // Entries are appended without a look for an equal key, so the rest must not repeat `enable` or
  // a key the network part writes, or the mapping would hold that key twice.
  for (auto& e : rest.entries()) m.entries().push_back(e);
  return m;
}

// A value that cannot be turned into JSON becomes an empty object, so the schema builders still
// run and field_default then gives null for each key they ask for.
nlohmann::json json_of(const Value& v) { return yaml::to_json(v).value_or(nlohmann::json::object()); }

// A key that is absent gives JSON null and no exception, and so does a lookup in something that is
// not an object. This lets room_config_schema look up "pk" inside "live" even if "live" itself
// were null. The caller cannot tell an absent key from one stored as null.
nlohmann::json field_default(const nlohmann::json& defaults, const char* key) {
  return defaults.contains(key) ? defaults.at(key) : nlohmann::json();
}

// Builds a field together with its form hints. The string arguments stand side by side and convert
// freely, so their order matters: label, description, default, help text, suffix. To give a suffix
// without a help text, pass std::nullopt for the help, as the HLS "seconds" fields do.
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

// Both ends are inclusive, as check_range in schema_bounds.cpp compares with < and >: integer(128,
// 65536) takes 128 and refuses 127. std::nullopt leaves that side open, so integer(nullopt,
// nullopt) asks just for a whole number. The bounds are doubles, which hold 4294967295 (2^32 - 1)
// exactly.
FieldType integer(std::optional<double> min, std::optional<double> max) {
  FieldType t = FieldType::integer();
  t.min = min;
  t.max = max;
  return t;
}

// The names are copies, so a caller can take them first and then move the fields away, which
// room_config_schema relies on for its groups.
std::vector<std::string> names_of(const std::vector<ConfigFieldSchema>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.name);
  return out;
}

}  // namespace

// The plugin's own fields come first and win over shared ones: if `own` defines
// "publish.max_count", the shared field of that name is left out, and the plugin's bounds and
// default stand. The groups come out as the shared sections, then "specific", then `extra_groups`
// in the order given.
ComposedSchema compose_plugin_schema(const std::vector<ConfigFieldSchema>& own, const std::vector<ConfigSection>& sections,
                                     std::vector<sdk::config::SchemaGroup> extra_groups) {
  ComposedSchema out;
  out.fields = own;
  std::set<std::string> taken;
  for (const auto& f : own) taken.insert(f.name);
  // The loop keeps the returned list alive until it ends, so its elements can be moved out. Names
  // are compared whole, with their section prefix: an own "max_count" does not displace
  // "publish.max_count".
  for (auto& g : sdk::config::global_config_schema(sections)) {
    if (!taken.count(g.name)) out.fields.push_back(std::move(g));
  }
  out.groups = sdk::config::common_override_sections(sections);
  // This lists every own field, one that replaced a shared field included. A plugin that wants
  // some of them in a group of their own has to take them out of "specific" afterwards, as
  // gb28181_composite_schema does with "sip".
  out.groups.push_back(sdk::config::SchemaGroup{"specific", "专属配置", std::nullopt, names_of(own)});
  for (auto& g : extra_groups) out.groups.push_back(std::move(g));
  return out;
}

Value rtmp_default_config() { return with_network("enable: true\n", "chunk_size: 4096\n"); }
// Same key order as with_network gives (enable, network part, the rest), but spelt out, because
// the TCP listen address has to be set on the network struct before it is written into the
// mapping.
Value rtsp_default_config() {
  Value m = parse_mapping("enable: true\n");
  sdk::network::PluginNetworkConfig net;
  net.tcp.listen_addr = ":554";
  (void)sdk::network::global_config_to_yaml(net, m);
  Value rest = parse_mapping("pull_mode: false\nenable_udp: true\nudp_port_min: 10000\nudp_port_max: 20000\n");
  for (auto& e : rest.entries()) m.entries().push_back(e);
  return m;
}
Value flv_default_config() { return with_network("enable: true\n", "chunked: true\nbuffer_size: 65536\n"); }
Value hls_default_config() {
  return with_network("enable: true\n",
                      "segment_duration: 6\nmax_segments: 5\noutput_dir: \"./hls\"\nwrite_to_disk: true\n"
                      "low_latency: false\npart_duration: 0.2\ndelete_old_segments: true\n");
}
// No shared network part here: the section has one `listen_addr` at its top level. `passphrase:
// null` keeps the key in the section while leaving it unset, and check_value accepts null before
// it looks at the length bounds of the schema.
Value srt_default_config() {
  return parse_mapping("enable: true\nlisten_addr: \":6000\"\npassphrase: null\nlatency_ms: 120\nmax_bandwidth: 0\n");
}
Value logrotate_default_config() {
  return parse_mapping(
      "enable: true\npath: \"./logs\"\nmax_size: 10485760\nmax_files: 7\nrotate_interval: daily\nlevel: info\n"
      "prefix: ostrivel\nextension: log\ndate_format: \"%Y-%m-%d\"\n");
}

// The plugin's own defaults, so the schema, the stored default and the plugin always agree.
Value webrtc_default_config() { return yaml::from_json(plugin_webrtc::WebRtcConfig::defaults().to_json()); }

// The stored default of the webtransport section, keys in declaration order.
Value webtransport_default_config() {
  return parse_mapping(
      "enable: true\nlisten_addr: \"0.0.0.0:4433\"\ncert_file: \"\"\nkey_file: \"\"\nallowed_origins: []\n"
      "max_streams: 100\nenable_datagrams: true\nmax_datagram_size: 65535\nidle_timeout: 30\n");
}
// The digits of `domain` and `domain_id` are quoted so that YAML reads them as text and not as
// numbers. `sip` is a list with one record, and the keys after the first must stay aligned with
// `domain` behind the dash; other indentation would change the structure or fail to parse.
Value gb28181_default_config() {
  return parse_mapping(
      "enable: true\nsip:\n  - domain: \"3402000000\"\n    domain_id: \"34020000002000000001\"\n    username: null\n"
      "    password: null\n    digest_retry_limit: 2\n    digest_stale_retry_limit: 2\n    lan_ip: 127.0.0.1\n"
      "    wan_ip: 127.0.0.1\n    port: 5060\n    network: udp\nrtp_port_min: 10000\nrtp_port_max: 20000\n"
      "heartbeat_timeout: 60\nregister_timeout: 300\ndownload_storage_path: \"./downloads\"\n"
      "download_retention_days: 7\nmedia_transport: udp\nmax_new_devices_per_ip: 10\n"
      "max_sessions_per_device: 4\nmax_sessions_per_ip: 16\nmax_channels_per_device: 5000\n"
      "max_device_media_bytes: 268435456\nmax_device_media_bytes_per_ip: 0\n");
}
Value snap_default_config() {
  return parse_mapping(
      "enable: true\nffmpeg_path: ffmpeg\noutput_path: \"./snapshots\"\nformat: jpg\nquality: 85\nwidth: 0\n"
      "height: 0\nquery_time_delta: 60\nwatermark_enabled: false\nwatermark_text: \"\"\nwatermark_font: \"\"\n"
      "watermark_font_size: 24\nwatermark_position: bottom-right\nwatermark_color: white\n"
      "max_concurrent_captures: 4\n");
}
Value debug_default_config() {
  return parse_mapping(
      "enable: true\nenable_runtime_console: false\nruntime_console_port: 6669\nlog_level: info\n"
      "enable_memory_profile: false\nmemory_profile_interval: 60\n");
}
// The test plugin's own defaults (no cases: the catalogue is not part of them).
Value test_default_config() { return yaml::from_json(plugin_test::to_json(plugin_test::TestPluginConfig{})); }
Value sei_default_config() {
  return parse_mapping(
      "enable: true\ndefault_sei_type: userdataunregistered\ninsert_on_idr: true\ninsert_on_every_frame: false\n");
}
// room_config_schema reads its field defaults out of this text by key, down to live.pk, so a key
// renamed here and not there leaves that field with a null default. The nesting is carried by the
// spaces alone: `pk` sits two spaces deep in `live`, its members four. The empty maps
// `private_rooms` and `verify_headers` are for the user to fill.
Value room_default_config() {
  return parse_mapping(
      "enable: true\napp_name: room\nmax_users_per_room: 0\nping: ping\npong: pong\nping_interval: 30\n"
      "ping_timeout: 60\nprivate_rooms: {}\nverify_url: null\nverify_method: POST\nverify_headers: {}\n"
      "meeting:\n  enable: false\n  max_participants: 0\n  recording_enabled: false\n"
      "live:\n  enable: true\n  max_audience: 10000\n  max_link_mic: 9\n  danmaku_rate_limit: 10\n  auto_start: true\n"
      "  auto_stop: true\n  auto_stop_delay_secs: 30\n  pk:\n    enable: true\n    default_duration_secs: 300\n"
      "    max_duration_secs: 600\n    invite_timeout_secs: 30\n    score_ratio: 1.0\n  report_retention_days: 7\n"
      "  heartbeat_interval_ms: 2000\n");
}
// The switch in this section is spelt `enabled`, where most sections here have `enable`. The key
// is part of the stored configuration, so it cannot be renamed for uniformity alone.
Value user_system_default_config() {
  return parse_mapping(
      "enabled: true\npassword_verify_enabled: false\ndefault_status: active\nauto_seed_scoped_roles: true\n"
      "auto_seed_scoped_roles_limit: 5\n");
}
Value onvif_default_config() {
  return parse_mapping(
      "enable: true\ndiscover_interval: 60\nauto_add: false\nauto_pull: false\ninterfaces: []\ndevices: []\n"
      "default_username: null\ndefault_password: null\ndiscovery_timeout: 5\nconnection_timeout: 10\n"
      "source:\n  retry_count: 3\n  retry_interval: 5\n  reconnect_count: 3\n"
      "server:\n  enable: false\n  discovery_enabled: true\n  discovery_interval: 30\n  service_port: 8080\n");
}
// `onpub: {}` is an empty map of the user's own entries. add_defaults in schema_fields.cpp marks
// such a key as open, so what is stored below it is not reported as unknown, unless the schema
// knows the members of its items. A null, as crypto_default_config has for `onpub`, is treated the
// same way.
Value transcode_default_config() {
  return parse_mapping("enable: false\nmode: auto\nffmpeg_path: ffmpeg\nlocal_rtmp: \"rtmp://127.0.0.1/live\"\nonpub: {}\n");
}
Value homekit_default_config() {
  return parse_mapping(
      "enable: false\ndevices: []\ndiscovery:\n  enabled: true\n  interval: 60\n  timeout: 5\npreferred_codec: h264\n");
}
Value report_default_config() {
  return parse_mapping(
      "enable: true\nlisten_addr: \":8080\"\nmax_history_entries: 1000\nretention_seconds: 3600\ncleanup_interval: 300\n"
      "enable_auth: false\napi_key: \"\"\nmax_body_size: 1048576\n");
}
// This section carries no `enable` key. unknown_schema_fields adds `enable` for each section
// itself, so a save that names it is still accepted.
Value crypto_default_config() {
  return parse_mapping("is_static: false\nalgo: \"\"\nencrypt_len: 0\nsecret:\n  key: \"\"\n  iv: \"\"\nonpub: null\n");
}
Value mix_default_config() {
  return parse_mapping("enable: false\nmax_streams: 0\noutput_width: 0\noutput_height: 0\nfps: 0\n");
}
// 85.0 and 8000.0 keep their decimal point so that YAML reads them as floating-point numbers,
// while 2000 is an integer. That matters wherever a field's kind is read from its default value,
// as field_from_default does.
Value cluster_default_config() {
  return parse_mapping(
      "sync:\n  enabled: false\n  server_id: \"\"\n  address: \"\"\n  seed_servers: []\n  heartbeat_interval: 0\n"
      "  sync_interval: 0\n  heartbeat_ttl: 0\n  suspect_threshold: 0\n  offline_threshold: 0\nrole: []\n"
      "routing:\n  cpu_threshold: 85.0\n  bandwidth_threshold: 8000.0\n  subscriber_threshold: 2000\n"
      "allocation:\n  ticket_ttl: 30\n  candidate_limit: 3\n"
      "relay:\n  establish_timeout: 10\n  release_delay: 10\n  max_retry_attempts: 3\n  retry_delay: 2\n"
      "  health_check_interval: 5\n");
}
Value alsa_default_config() {
  return parse_mapping(
      "enable: false\ndevices: []\nauto_detect: true\ndefault_format: s16_le\ndefault_sample_rate: 16000\n"
      "default_channels: 1\ntimeout: 5000\n");
}
// These are the values of the `live` section itself. The live extension inside `room` has its own:
// `max_link_mic` is 8 here and 9 there, `report_retention_days` 15 here and 7 there. A change to
// one does not reach the other.
Value live_default_config() {
  return parse_mapping(
      "max_audience: 10000\nmax_link_mic: 8\nenable_gifts: true\nenable_pk: true\nenable_robots: false\n"
      "allow_any_user_start_live: true\ngift:\n  gifts: []\n  combo_window_secs: 0\npk_duration_secs: 300\n"
      "report_retention_days: 15\n");
}
// Separate from the `meeting` block inside `room`, whose `max_participants` is 0 (unlimited, by
// its schema) while it is 100 here.
Value meeting_default_config() {
  return parse_mapping(
      "max_participants: 100\nlobby_enabled: false\nauto_record: false\nrecording_dir: /tmp/recordings\n"
      "enable_ai_features: false\ncli_tool: ai-cli\ncli_timeout_secs: 60\n");
}
Value v4l2_default_config() {
  return parse_mapping(
      "enable: false\ndevices: []\nauto_detect: true\nwatch_hotplug: true\ninput: 0\nbuffer_count: 4\ntimeout: 5000\n");
}

namespace {

// "max_users_per_room" becomes "Max Users Per Room": each underscore turns into a space and raises
// the next letter, starting with the first. Other letters stay as they are, so "rtp_port" gives
// "Rtp Port" and not "RTP Port".
std::string label_of(std::string_view key) {
  std::string out;
  bool up = true;
  for (char c : key) {
    if (c == '_') {
      out.push_back(' ');
      up = true;
    } else {
      // The cast to unsigned char is required: std::toupper has undefined behaviour for a negative
      // char, which a byte above 127 is where char is signed.
      out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      up = false;
    }
  }
  return out;
}

// One field per key, its kind read from the default value; nested sections become object fields
// whose members are named "section.key".
ConfigFieldSchema field_from_default(const std::string& name, std::string_view key, const Value& v,
                                     std::string_view parent) {
  // A value that cannot be converted counts as null here, and null ends up as a text or password
  // field below, since a null says nothing about its kind.
  const nlohmann::json def = yaml::to_json(v).value_or(nlohmann::json());
  ConfigFieldSchema f;
  f.name = name;
  f.label = label_of(key);
  f.default_value = def;
  f.ui.column_span = 1;
  // The order of the tests matters: is_number is also true for integers, so is_number_integer has
  // to come first. With that, 5 gives an Integer field and 0.2 a Number field.
  if (def.is_boolean()) f.type = FieldType::boolean();
  else if (def.is_number_integer()) f.type = FieldType::integer();
  else if (def.is_number()) f.type = FieldType{FieldType::Kind::Number};
  else if (def.is_array()) {
    // The items are declared as texts whatever the default list holds, since an empty list shows
    // no item kind. check_value applies this to each element, so a list of numbers would be
    // refused with "a text is expected"; a plugin with such a list needs a hand-written schema.
    f.type = FieldType{FieldType::Kind::Array};
    f.type.item.push_back(FieldType::string());
  } else if (v.is_mapping()) {
    // An empty mapping gives an object field without members. add_type in schema_fields.cpp treats
    // that as open, so any key below it is accepted and none is checked.
    f.type = FieldType{FieldType::Kind::Object};
    for (const auto& e : v.entries()) {
      const std::string& k = e.key.as_string();
      // The name grows with the depth: `enable` in `pk` in `live` becomes "live.pk.enable".
      // Readers of nested fields use just the part after the last dot, so the full path does no
      // harm. `key` is passed on as the parent, so the secret test sees the section directly
      // around a member and not the whole path.
      f.type.fields.push_back(field_from_default(name + "." + k, k, e.value, key));
    }
  } else if (config_store::is_secret_field(key, parent)) {
    // Reached for texts and nulls alone, as the branches above have taken booleans, numbers, lists
    // and mappings. A secret whose default is a number therefore stays a number field.
    f.type = FieldType{FieldType::Kind::Password};
  } else {
    f.type = FieldType::string();
  }
  return f;
}

}  // namespace

// Gives a plugin a schema without a hand-written one: one field for each top-level key, in the
// order of the defaults, with no bounds, patterns, help texts or groups. `defaults` must be a
// mapping with text keys. Top-level keys have no section around them, hence the empty parent.
PluginSchemaRecord schema_from_defaults(std::string title, std::string description, const Value& defaults) {
  PluginSchemaRecord r;
  r.version = "1.0.0";
  r.title = std::move(title);
  r.description = std::move(description);
  r.defaults = json_of(defaults);
  for (const auto& e : defaults.entries()) {
    const std::string& key = e.key.as_string();
    r.fields.push_back(field_from_default(key, key, e.value, ""));
  }
  return r;
}

// Taken from the plugin's own struct, as for webrtc, so a changed default there needs no second
// edit here.
Value mp4_default_config() { return yaml::from_json(plugin_mp4::Mp4PluginConfig::defaults().to_json()); }
Value crontab_default_config() {
  return yaml::from_json(plugin_crontab::CrontabConfig::defaults().to_json());
}

PluginSchemaRecord rtmp_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "RTMP Plugin Configuration";
  r.description = "Configure RTMP server settings";
  // The defaults have to be in place before the field list is built, because field_default reads
  // from them; in the other order each of those fields would get null. The two connection limits
  // are not in the stored text, so their defaults come from a default-built RtmpPluginConfig.
  r.defaults = json_of(rtmp_default_config());
  // These are just the plugin's own fields. The publish, subscribe and TCP fields are added in
  // register_plugin_schemas, from the sections in this plugin's row. The limit per address starts
  // at 0 and not 1 because 0 has a meaning of its own: a tenth of the total.
  r.fields = {
      field("enable", FieldType::boolean(), "Enable Plugin", std::nullopt, field_default(r.defaults, "enable"),
            "When disabled, RTMP protocol will not be available"),
      field("chunk_size", integer(128, 65536), "Chunk Size", "RTMP chunk size in bytes",
            field_default(r.defaults, "chunk_size"), "Larger values improve throughput but increase latency", " bytes"),
      field("max_connections", integer(1, 4294967295.0), "Max Connections",
            "Connections served at once; further ones are closed when accepted",
            plugin_rtmp::RtmpPluginConfig{}.max_connections),
      field("max_connections_per_address", integer(0, 4294967295.0), "Max Connections per Address",
            "Connections one client address may hold (0: a tenth of Max Connections)",
            plugin_rtmp::RtmpPluginConfig{}.max_connections_per_address),
  };
  return r;
}

PluginSchemaRecord rtsp_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "RTSP Plugin Configuration";
  r.description = "RTSP server plugin for streaming media";
  r.defaults = json_of(rtsp_default_config());
  // The three limits at the end are absent from rtsp_default_config, so field_default would give
  // null for them; their defaults are read from the plugin's struct. `udp_pairs_per_address`
  // starts at 1, as 0 has no special meaning described for it, unlike the connection limit above
  // it.
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin", field_default(r.defaults, "enable")),
      field("pull_mode", FieldType::boolean(), "Pull Mode", "Enable pull mode (client mode)",
            field_default(r.defaults, "pull_mode")),
      field("enable_udp", FieldType::boolean(), "Enable UDP", "Enable UDP transport", field_default(r.defaults, "enable_udp")),
      field("udp_port_min", integer(std::nullopt, std::nullopt), "UDP Port Min", "UDP port range start",
            field_default(r.defaults, "udp_port_min")),
      field("udp_port_max", integer(std::nullopt, std::nullopt), "UDP Port Max", "UDP port range end",
            field_default(r.defaults, "udp_port_max")),
      field("max_connections", integer(1, 4294967295.0), "Max Connections",
            "Connections served at once; further ones are closed when accepted",
            plugin_rtsp::RtspPluginConfig{}.max_connections),
      field("max_connections_per_address", integer(0, 4294967295.0), "Max Connections per Address",
            "Connections one client address may hold (0: a tenth of Max Connections)",
            plugin_rtsp::RtspPluginConfig{}.max_connections_per_address),
      field("udp_pairs_per_address", integer(1, 4294967295.0), "UDP Pairs per Address",
            "UDP port pairs the connections of one client address may hold together",
            plugin_rtsp::RtspPluginConfig{}.udp_pairs_per_address),
  };
  return r;
}

PluginSchemaRecord flv_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "FLV Plugin Configuration";
  r.description = "Configure FLV server settings";
  r.defaults = json_of(flv_default_config());
  // The upper bound of `buffer_size` is 10 * 1024 * 1024 = 10485760, the "10MB" of its help text;
  // the two have to be changed together.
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

PluginSchemaRecord hls_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "HLS Plugin Configuration";
  r.description = "Configure HTTP Live Streaming (HLS) output";
  r.defaults = json_of(hls_default_config());
  // A Number and not an Integer, because parts last fractions of a second: the default 0.2 would
  // fail the whole-number test. Both ends of 0.0 to 5.0 are allowed.
  FieldType part{FieldType::Kind::Number};
  part.min = 0.0;
  part.max = 5.0;
  // Built ahead of the list because field() has no parameter for a placeholder, which is set on
  // the result below. The 2 is the column span; the other HLS fields take one column.
  auto dir = field("output_dir", FieldType::string(), "Output Directory", "Directory for HLS segment files",
                   field_default(r.defaults, "output_dir"), "Path to store HLS segments", std::nullopt, 2);
  dir.ui.placeholder = "./hls";
  r.fields = {
      field("enable", FieldType::boolean(), "Enable Plugin", std::nullopt, field_default(r.defaults, "enable"),
            "When disabled, HLS protocol will not be available"),
      field("segment_duration", integer(1, 30), "Segment Duration", "HLS segment duration in seconds",
            field_default(r.defaults, "segment_duration"), std::nullopt, "seconds"),
      field("max_segments", integer(1, 1000), "Max Segments", "Maximum number of segments to keep in playlist",
            field_default(r.defaults, "max_segments"), std::nullopt, "segments"),
      dir,
      field("write_to_disk", FieldType::boolean(), "Write to Disk", "Write HLS segments to disk storage",
            field_default(r.defaults, "write_to_disk"), "Store segments as files"),
      field("low_latency", FieldType::boolean(), "Low Latency Mode", "Enable Low-Latency HLS (LL-HLS)",
            field_default(r.defaults, "low_latency"), "Reduce HLS latency"),
      field("part_duration", part, "Part Duration", "LL-HLS part duration in seconds",
            field_default(r.defaults, "part_duration"), std::nullopt, "s"),
      field("delete_old_segments", FieldType::boolean(), "Delete Old Segments",
            "Automatically delete segments not in playlist", field_default(r.defaults, "delete_old_segments"),
            "Clean up old segment files"),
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
  // A secret: the configuration centre shows it as a password field.
  FieldType pass{FieldType::Kind::Password};
  // Characters are counted, not bytes. A text of 9 is refused and one of 10 accepted, but an empty
  // text is held to no minimum and null to no bound at all, so the passphrase can still be
  // cleared.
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
      // Bounds of the listener, not part of the stored default section (the plugin's own defaults apply).
      field("max_connections", integer(1, 4294967295), "Max Connections", "SRT connections at once", 10000),
      field("max_connections_per_address", integer(0, 4294967295.0), "Max Connections per Address",
            "SRT connections at once from one IP address (0 = a tenth of max_connections)", 0),
      field("first_data_timeout_ms", integer(1, 300000), "First Data Timeout",
            "Milliseconds a publisher may take to send its first media", 10000),
      field("idle_timeout_ms", integer(1, 300000), "Idle Timeout",
            "Milliseconds a publisher may go without sending media", 30000),
  };
  return r;
}

PluginSchemaRecord webrtc_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "WebRTC Plugin Configuration";
  r.description = "WebRTC WHIP/WHEP streaming plugin";
  // Taken as JSON straight from the struct, while webrtc_default_config converts the same struct
  // to YAML for the stored section. Both start from WebRtcConfig::defaults().
  r.defaults = plugin_webrtc::WebRtcConfig::defaults().to_json();
  FieldType range = FieldType::string();
  // "udp:10000-20000" and "tcp:9000-9000" match; a range without its protocol does not. This looks
  // at the form alone: the pattern does not compare the start with the end.
  range.pattern = "^(udp|tcp):\\d+-\\d+$";
  // The item type has to be given for the elements to be checked: check_value goes into a list
  // only when `item` is not empty. With it, a number among the origins is refused.
  FieldType origins{FieldType::Kind::Array};
  origins.item.push_back(FieldType::string());
  std::vector<ConfigFieldSchema> own = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin", field_default(r.defaults, "enable")),
      field("port_range", range, "Port Range", "UDP port range (format: udp:start-end)", field_default(r.defaults, "port_range")),
      field("pli_interval", integer(std::nullopt, std::nullopt), "PLI Interval",
            "PLI interval in seconds (for requesting keyframes)", field_default(r.defaults, "pli_interval")),
      field("enable_cors", FieldType::boolean(), "Enable Cors", std::nullopt, field_default(r.defaults, "enable_cors")),
      field("cors_origins", origins, "Cors Origins", std::nullopt, field_default(r.defaults, "cors_origins")),
      field("jitter_buffer_min_ms", integer(std::nullopt, std::nullopt), "JitterBuffer Min Delay",
            "JitterBuffer minimum delay in ms (reserved for future use)", field_default(r.defaults, "jitter_buffer_min_ms")),
      field("jitter_buffer_max_ms", integer(std::nullopt, std::nullopt), "JitterBuffer Max Delay",
            "JitterBuffer maximum delay in ms (reserved for future use)", field_default(r.defaults, "jitter_buffer_max_ms")),
      field("max_sessions", integer(1, plugin_webrtc::WebRtcConfig::kMaxSessionsBound), "Max Sessions",
            "WHIP and WHEP sessions at once; a further offer is answered 503 with Retry-After",
            field_default(r.defaults, "max_sessions"), std::nullopt, "sessions"),
      field("max_pending_sessions", integer(1, plugin_webrtc::WebRtcConfig::kMaxSessionsBound), "Max Pending Sessions",
            "Sessions still connecting (ICE and DTLS not done) at once; a further offer is answered 503 with Retry-After",
            field_default(r.defaults, "max_pending_sessions"), std::nullopt, "sessions"),
      field("max_sessions_per_address", integer(0, plugin_webrtc::WebRtcConfig::kMaxSessionsBound),
            "Max Sessions per Address",
            "WHIP and WHEP sessions one address (an IPv6 /64) may hold, offers waiting to connect included; "
            "0 is a tenth of max_sessions. A further offer from it is answered 503 with Retry-After",
            field_default(r.defaults, "max_sessions_per_address"), std::nullopt, "sessions"),
      field("max_pending_sessions_per_address", integer(0, plugin_webrtc::WebRtcConfig::kMaxSessionsBound),
            "Max Pending Sessions per Address",
            "Sessions still connecting one address (an IPv6 /64) may hold; 0 is a tenth of max_pending_sessions. "
            "Its further offers wait their turn while other addresses' offers pass",
            field_default(r.defaults, "max_pending_sessions_per_address"), std::nullopt, "sessions"),
  };
  // Composed here, so the webrtc row in schema_rows must keep its section list empty. A second
  // pass in register_plugin_schemas would take the whole list for the plugin's own fields and
  // rebuild the groups, with the shared fields listed under "specific" as well.
  auto composed = compose_plugin_schema(own, {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Udp});
  r.fields = std::move(composed.fields);
  r.groups = std::move(composed.groups);
  return r;
}

namespace {

// A nested record of an extension: no hints, its default from the extension's defaults.
ConfigFieldSchema nested(std::string name, FieldType type, std::string label, std::string description,
                         const nlohmann::json& defaults, const char* key) {
  // `key` must equal the part of `name` after the last dot. The default is looked up by `key`,
  // while a saved value is found by the last part of the name; if they differed, the field would
  // show the default of another member or null.
  ConfigFieldSchema f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.label = std::move(label);
  f.description = std::move(description);
  f.default_value = field_default(defaults, key);
  f.ui.column_span = 1;
  return f;
}

ConfigFieldSchema object_field(std::string name, std::string label, std::string description,
                               std::vector<ConfigFieldSchema> fields, nlohmann::json def) {
  // `fields` is moved in, so a caller that needs the member names for a group has to collect them
  // before the call. `def` is the default of the whole object, with the members' values inside it.
  ConfigFieldSchema f;
  f.name = std::move(name);
  f.type = FieldType{FieldType::Kind::Object};
  f.type.fields = std::move(fields);
  f.label = std::move(label);
  f.description = std::move(description);
  f.default_value = std::move(def);
  return f;  // object fields carry no hints
}

}  // namespace

PluginSchemaRecord room_config_schema() {
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Room Plugin Configuration";
  r.description = "Multi-user room management plugin";
  r.defaults = json_of(room_default_config());
  // A reference into `r`, not a copy, so r.defaults must not be reassigned while the fields below
  // are built.
  const nlohmann::json& d = r.defaults;
  FieldType url = FieldType::string();
  // http and https URLs with something after the slashes match. An empty text passes, as
  // check_pattern skips it, and so does the null default, so the verification URL can be left
  // unset.
  url.pattern = "^https?://.+$";
  FieldType method = FieldType::string();
  method.pattern = "^(GET|POST|PUT|DELETE)$";
  // The values must be texts, the keys are the user's own (room ids, header names). Since the
  // items are not records, add_type marks the map as open and its keys are not judged as unknown.
  FieldType map{FieldType::Kind::Map};
  map.item.push_back(FieldType::string());
  const auto none = std::nullopt;
  std::vector<ConfigFieldSchema> own = {
      field("enable", FieldType::boolean(), "Enable", "Enable the plugin", field_default(d, "enable")),
      field("app_name", FieldType::string(), "App Name", "Application name for room streams", field_default(d, "app_name")),
      field("max_users_per_room", integer(none, none), "Max Users Per Room", "Maximum users per room (0 = unlimited)",
            field_default(d, "max_users_per_room")),
      field("ping", FieldType::string(), "Ping", "Ping message", field_default(d, "ping")),
      field("pong", FieldType::string(), "Pong", "Pong message", field_default(d, "pong")),
      field("ping_interval", integer(none, none), "Ping Interval", "Ping interval in seconds", field_default(d, "ping_interval")),
      field("ping_timeout", integer(none, none), "Ping Timeout", "Ping timeout in seconds", field_default(d, "ping_timeout")),
      field("private_rooms", map, "Private Rooms", "Private room passwords (room_id -> password)",
            field_default(d, "private_rooms")),
      field("verify_url", url, "Verify URL", "Verification URL", field_default(d, "verify_url")),
      field("verify_method", method, "Verify Method", "Verification method (GET, POST)", field_default(d, "verify_method")),
      field("verify_headers", map, "Verify Headers", "HTTP headers for verification request", field_default(d, "verify_headers")),
  };
  // The defaults are opened level by level, `pk` from inside `live`, so that each member below is
  // looked up by its last key in the object that holds it.
  const nlohmann::json meeting = field_default(d, "meeting");
  const nlohmann::json live = field_default(d, "live");
  const nlohmann::json pk = field_default(live, "pk");
  // Counts and durations: 0 is accepted, -1 refused, and there is no upper limit.
  FieldType uint = integer(0, std::nullopt);
  FieldType ratio{FieldType::Kind::Number};
  ratio.min = 0.0;
  std::vector<ConfigFieldSchema> meeting_fields = {
      nested("meeting.enable", FieldType::boolean(), "Enable Meeting", "Enable the meeting extension", meeting, "enable"),
      nested("meeting.max_participants", uint, "Max Participants", "Maximum participants per meeting (0 = unlimited)", meeting,
             "max_participants"),
      nested("meeting.recording_enabled", FieldType::boolean(), "Recording Enabled", "Record meetings", meeting,
             "recording_enabled"),
  };
  // Named "pk.…" and not "live.pk.…": inside an object field just the last part of the name is
  // used, and the place comes from the object that holds it. The list is built before
  // `live_fields` because it is moved into the "live.pk" member there.
  std::vector<ConfigFieldSchema> pk_fields = {
      nested("pk.enable", FieldType::boolean(), "Enable PK", "Enable PK battles between hosts", pk, "enable"),
      nested("pk.default_duration_secs", uint, "Default Duration", "Default PK duration in seconds", pk,
             "default_duration_secs"),
      nested("pk.max_duration_secs", uint, "Max Duration", "Maximum PK duration in seconds", pk, "max_duration_secs"),
      nested("pk.invite_timeout_secs", uint, "Invite Timeout", "PK invitation timeout in seconds", pk, "invite_timeout_secs"),
      nested("pk.score_ratio", ratio, "Score Ratio", "PK score ratio", pk, "score_ratio"),
  };
  std::vector<ConfigFieldSchema> live_fields = {
      nested("live.enable", FieldType::boolean(), "Enable Live", "Enable the live streaming extension", live, "enable"),
      nested("live.max_audience", uint, "Max Audience", "Maximum audience per live room", live, "max_audience"),
      nested("live.max_link_mic", uint, "Max Link Mic", "Maximum co-hosts on the microphone", live, "max_link_mic"),
      nested("live.danmaku_rate_limit", uint, "Danmaku Rate Limit", "Comments a user may send per second", live,
             "danmaku_rate_limit"),
      nested("live.auto_start", FieldType::boolean(), "Auto Start", "Start the live room when the host publishes", live,
             "auto_start"),
      nested("live.auto_stop", FieldType::boolean(), "Auto Stop", "Stop the live room when the host leaves", live, "auto_stop"),
      nested("live.auto_stop_delay_secs", uint, "Auto Stop Delay", "Seconds to wait before an automatic stop", live,
             "auto_stop_delay_secs"),
      object_field("live.pk", "PK", "PK battle configuration", std::move(pk_fields), pk),
      nested("live.report_retention_days", uint, "Report Retention", "Days live reports are kept", live,
             "report_retention_days"),
      nested("live.heartbeat_interval_ms", uint, "Heartbeat Interval", "Heartbeat interval in milliseconds", live,
             "heartbeat_interval_ms"),
  };
  // The names must be collected now, as the next lines move both lists into their object fields
  // and leave them empty or unspecified. `live_names` holds "live.pk" as one entry, not the
  // members of the PK object.
  std::vector<std::string> meeting_names = names_of(meeting_fields), live_names = names_of(live_fields);
  // A copy and not a move: `own` is needed once more below for the names of the "specific" group.
  r.fields = own;
  r.fields.push_back(object_field("meeting", "Meeting", "Meeting extension configuration", std::move(meeting_fields), meeting));
  r.fields.push_back(object_field("live", "Live", "Live streaming extension configuration", std::move(live_fields), live));
  for (auto& f : sdk::config::public_address_fields("Leave empty to inherit from global")) r.fields.push_back(std::move(f));
  // The two names are written out by hand and must match the fields public_address_fields returns,
  // or the group would point at fields the record does not have.
  std::vector<sdk::config::SchemaGroup> groups = {
      {"network", "Network", "Public network address configuration (overrides global settings)", {"public_ip", "public_ipv6"}}};
  // The room record is composed by hand because it has network, meeting and live groups that
  // compose_plugin_schema does not make. To add a shared section, add a row to this table. No
  // check against `own` is made here, so an own field must not bear the name of a shared one.
  struct Section {
    std::vector<ConfigFieldSchema> (*fields)();
    const char* name;
    const char* label;
    const char* description;
  };
  const Section sections[] = {
      {sdk::config::publish_section_fields, "publish", "Publish", "Publisher configuration (overrides global settings)"},
      {sdk::config::subscribe_section_fields, "subscribe", "Subscribe", "Subscriber configuration (overrides global settings)"},
      {sdk::config::http_section_fields, "http", "HTTP", "HTTP transport configuration (overrides global settings)"},
  };
  for (const auto& sec : sections) {
    sdk::config::SchemaGroup g{sec.name, sec.label, sec.description, {}};
    for (auto& f : sec.fields()) {
      // The name is copied into the group before the field is moved on the next line; swapped, the
      // group would get the name of a moved-from field.
      g.fields.push_back(f.name);
      r.fields.push_back(std::move(f));
    }
    groups.push_back(std::move(g));
  }
  groups.push_back({"specific", "专属配置", std::nullopt, names_of(own)});
  // The group names the members ("meeting.enable"), while r.fields holds one object field
  // "meeting" with those members inside it.
  groups.push_back({"meeting", "Meeting", "Meeting extension configuration", meeting_names});
  groups.push_back({"live", "Live", "Live streaming extension configuration", live_names});
  r.groups = std::move(groups);
  return r;
}

PluginSchemaRecord gb28181_composite_schema() {
  PluginSchemaRecord own = plugin_gb28181::gb28181_config_schema();
  PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "GB28181 Plugin Configuration";
  r.description = "GB28181 national standard video surveillance plugin";
  // Moving `defaults` out leaves the other members of `own` intact, so own.fields can still be
  // used below. The version, title and description are set here, and the groups of `own` are not
  // taken over.
  r.defaults = std::move(own.defaults);
  // The SIP servers are a list of records of their own: they get a group of their own after the
  // plugin's other settings.
  auto composed = compose_plugin_schema(own.fields, {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Udp},
                                        {sdk::config::SchemaGroup{"sip", "SIP 配置", std::nullopt, {"sip"}}});
  for (auto& g : composed.groups) {
    // compose_plugin_schema puts each own field into "specific", so "sip" would stand in two
    // groups without this. If the name is not there, std::erase changes nothing.
    if (g.name == "specific") std::erase(g.fields, std::string("sip"));
  }
  r.fields = std::move(composed.fields);
  r.groups = std::move(composed.groups);
  return r;
}

// A record already stored under the name is replaced. The exclusive lock keeps readers from seeing
// a half-written record, and the record is taken by value so that a caller can move it in.
void ConfigSchemaStore::put(const std::string& name, PluginSchemaRecord record) {
  std::unique_lock lk(mu_);
  schemas_.insert_or_assign(name, std::move(record));
}

// Returns a copy, made while the shared lock is held: a reference could be left dangling or
// changed by a later put. An unknown name gives nullopt.
std::optional<PluginSchemaRecord> ConfigSchemaStore::get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = schemas_.find(name);
  if (it == schemas_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConfigSchemaStore::names() const {
  // The names are those held at this moment; another thread may put more once the lock is
  // released, and a caller that goes on to get() still has to handle nullopt.
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, r] : schemas_) out.push_back(n);
  return out;
}

namespace {

// Ties a plugin's name to the functions that build its schema and its stored section. Both are
// called anew at each use, so changes to a result do not reach the next caller.
struct Row {
  const char* name;
  std::function<PluginSchemaRecord()> schema;
  Value (*defaults)();
  std::vector<ConfigSection> sections;  // empty: not composite
};

// Built on the first call and shared from then on; the language makes that first initialisation
// thread-safe. Names must be unique: with a duplicate, the maps built by emplace below would keep
// the first row, while ConfigSchemaStore::put would keep the last.
const std::vector<Row>& schema_rows() {
  static const std::vector<Row> rows = {
      {"rtmp", rtmp_config_schema, rtmp_default_config,
       {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Tcp}},
      {"rtsp", rtsp_config_schema, rtsp_default_config,
       {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Tcp, ConfigSection::Udp}},
      {"flv", flv_config_schema, flv_default_config,
       {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Http}},
      {"hls", hls_config_schema, hls_default_config,
       {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Http}},
      {"webrtc", webrtc_config_schema, webrtc_default_config, {}},  // composes its common part itself
      {"srt", srt_config_schema, srt_default_config, {ConfigSection::Publish, ConfigSection::Subscribe}},
      {"webtransport", plugin_webtransport::webtransport_config_schema, webtransport_default_config, {}},
      {"gb28181", gb28181_composite_schema, gb28181_default_config, {}},  // composed above, with its SIP group
      {"mp4", plugin_mp4::mp4_config_schema, mp4_default_config, {}},  // composes its common part itself
      {"snap", plugin_snap::snap_config_schema, snap_default_config, {}},
      {"debug", plugin_debug::debug_config_schema, debug_default_config, {}},
      {"test", plugin_test::test_config_schema, test_default_config, {}},
      {"sei", plugin_sei::sei_config_schema, sei_default_config, {}},
      {"logrotate", plugin_logrotate::logrotate_config_schema, logrotate_default_config, {}},
      {"crontab", plugin_crontab::crontab_config_schema, crontab_default_config, {}},
      {"room", room_config_schema, room_default_config, {}},
      {"user_system", user_system::user_system_config_schema, user_system_default_config, {}},
      {"onvif", plugin_onvif::onvif_config_schema, onvif_default_config, {}},
      {"transcode", plugin_transcode::transcode_config_schema, transcode_default_config, {}},
      {"homekit", plugin_homekit::homekit_config_schema, homekit_default_config, {}},
      {"report", plugin_report::report_config_schema, report_default_config, {}},
      {"crypto", plugin_crypto::crypto_config_schema, crypto_default_config, {}},
      {"mix", plugin_mix::mix_config_schema, mix_default_config, {}},
      {"cluster", plugin_cluster::cluster_config_schema, cluster_default_config, {}},
      {"alsa", plugin_alsa::alsa_config_schema, alsa_default_config, {}},
      {"v4l2", plugin_v4l2::v4l2_config_schema, v4l2_default_config, {}},
      {"live", plugin_live::live_config_schema, live_default_config, {}},
      {"meeting", plugin_meeting::meeting_config_schema, meeting_default_config, {}},
  };
  return rows;
}

// The paths of the map fields of `fields` (inside object fields too; a nested field's name repeats
// its parents', only its last key counts).
void collect_maps(const std::vector<ConfigFieldSchema>& fields, const yaml::KeyPath& at, std::vector<yaml::KeyPath>& out) {
  for (const auto& f : fields) {
    yaml::KeyPath path = at;
    // An empty `at` marks the top level, so a recursive call must pass a path with at least one
    // key; it does, since a key is pushed before the recursion.
    if (at.empty()) {
      // A top-level name may be dotted: a field of a shared section ("publish.max_count").
      std::size_t i = 0;
      // For "publish.max_count" the first round finds the dot at 7, pushes "publish" and sets i to
      // 8; the second finds no dot, pushes "max_count" and stops. A name without a dot is pushed
      // whole in the first round.
      while (true) {
        const auto dot = f.name.find('.', i);
        path.push_back(f.name.substr(i, dot == std::string::npos ? std::string::npos : dot - i));
        if (dot == std::string::npos) break;
        i = dot + 1;
      }
    } else {
      // "live.pk" below {live} adds "pk", giving the path {live, pk}. Without a dot, rfind returns
      // npos, and npos + 1 wraps to 0, so the whole name is taken.
      path.push_back(f.name.substr(f.name.rfind('.') + 1));
    }
    // A map ends the path: what lies in its entries belongs to it and is not searched for further
    // maps. Lists are not entered either; object fields are.
    if (f.type.kind == FieldType::Kind::Map) out.push_back(path);
    else if (f.type.kind == FieldType::Kind::Object) collect_maps(f.type.fields, path, out);
  }
}

}  // namespace

std::map<std::string, std::vector<yaml::KeyPath>, std::less<>> plugin_whole_maps() {
  std::map<std::string, std::vector<yaml::KeyPath>, std::less<>> out;
  for (const auto& row : schema_rows()) {
    std::vector<yaml::KeyPath> maps;
    collect_maps(row.schema().fields, {}, maps);
    // A plugin without map fields has no entry in the result, so a caller must treat a missing
    // name as "no maps" and not as an unknown plugin.
    if (!maps.empty()) out.emplace(row.name, std::move(maps));
  }
  return out;
}

std::map<std::string, yaml::Value, std::less<>> plugin_registered_defaults() {
  std::map<std::string, yaml::Value, std::less<>> out;
  // The same row.defaults() that register_plugin_schemas registers, so the two agree. Limits that
  // a schema names but the default text leaves out, such as the RTMP `max_connections`, are not in
  // here.
  for (const auto& row : schema_rows()) out.emplace(row.name, row.defaults());
  return out;
}

void register_plugin_schemas(ConfigSchemaStore& store, manager::plugin::StructDefaults& defaults,
                             const SchemaPublisher& publish) {
  for (const auto& row : schema_rows()) {
    PluginSchemaRecord record = row.schema();
    // Rows without sections keep the fields and groups their schema function made. For the others
    // the record is widened in place; compose_plugin_schema copies the fields it is given, so
    // replacing record.fields afterwards is fine.
    if (!row.sections.empty()) {
      auto composed = compose_plugin_schema(record.fields, row.sections);
      record.fields = std::move(composed.fields);
      record.groups = std::move(composed.groups);
    }
    // Publishing comes before put because put takes the record by move, and serialising it
    // afterwards would read an emptied one. `publish` may be an empty function, in which case the
    // schema is stored but not sent out.
    if (publish) publish(row.name, sdk::config::serialize_plugin_schema(record));
    store.put(row.name, std::move(record));
    defaults.register_struct_default(row.name, row.defaults());
    log.info("{} plugin config schema registered", row.name);
  }
}

}  // namespace ostrivel::main_app
