/*
 * Builds the schema record for the room settings: a flat list of top-level fields in which
 * "meeting" and "live" are objects holding their own field lists, with "pk" nested once more
 * inside "live". Small helpers assemble the field types, and the defaults functions supply the
 * JSON. The record carries every default twice, on the field itself and in the whole-section
 * object, and the scalar values are typed separately in both places, so a changed default must be
 * edited in both. Nothing here keeps state; each call builds fresh values.
 */
#include "room/schema.hpp"

#include <string>
#include <vector>

namespace ostrivel::room {
namespace {

using json = nlohmann::json;
using sdk::config::ConfigFieldSchema;
using sdk::config::FieldType;

// Puts one field together from its parts. With `hints` false the UI column span keeps whatever
// ConfigFieldSchema starts with; only the nested "pk" object asks for that.
ConfigFieldSchema field(std::string name, FieldType type, const char* label, const char* description, json def,
                        bool hints = true) {
  ConfigFieldSchema f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.label = label;
  f.description = description;
  f.default_value = std::move(def);
  if (hints) f.ui.column_span = 1;
  return f;
}

// A string type that carries a regular expression. The expression is only stored here, not
// compiled or applied, so a mistake in it does not show up in this function. Both callers anchor
// theirs with ^ and $, so the whole text has to fit.
FieldType pattern(const char* p) {
  FieldType t = FieldType::string();
  t.pattern = p;
  return t;
}

// Maps whose values are secrets (room passwords, request headers that carry credentials).
FieldType secret_map() {
  // The item type describes the map's values, so the keys (room ids, header names) do not get the
  // Password kind.
  FieldType t{FieldType::Kind::Map};
  t.item.push_back(FieldType{FieldType::Kind::Password});
  return t;
}

// Takes the list by value and moves it in; the order of `fields` is the order the record keeps.
FieldType object(std::vector<ConfigFieldSchema> fields) {
  FieldType t{FieldType::Kind::Object};
  t.fields = std::move(fields);
  return t;
}

// Every element is a pair that starts with a string, which is what makes nlohmann::json read the
// braces as an object instead of an array. An entry without that shape would turn the whole value
// into an array. The ratio is written 1.0 so that it is stored as a floating-point number,
// matching its Number field.
json pk_defaults() {
  return json{{"enable", true},
              {"default_duration_secs", 300},
              {"max_duration_secs", 600},
              {"invite_timeout_secs", 30},
              {"score_ratio", 1.0}};
}
json meeting_defaults() { return json{{"enable", false}, {"max_participants", 0}, {"recording_enabled", false}}; }
json live_defaults() {
  return json{{"enable", true},         {"max_audience", 10000}, {"max_link_mic", 9},
              {"danmaku_rate_limit", 10}, {"auto_start", true},   {"auto_stop", true},
              {"auto_stop_delay_secs", 30}, {"pk", pk_defaults()}, {"report_retention_days", 7},
              {"heartbeat_interval_ms", 2000}};
}

// The prefix `p` must end in a dot, since it is joined to the key as it is: "meeting." gives
// "meeting.enable". The defaults object uses the short key "enable" nested under "meeting"
// instead.
std::vector<ConfigFieldSchema> meeting_fields(const std::string& p) {
  return {field(p + "enable", FieldType::boolean(), "Enable Meeting", "Enable meeting extension", false),
          field(p + "max_participants", FieldType::integer(), "Max Participants", "Maximum participants per meeting", 0),
          field(p + "recording_enabled", FieldType::boolean(), "Recording Enabled", "Enable meeting recording", false)};
}

// The prefix grows with the depth: "live." here and "pk." below give "live.pk.enable". A key added
// to this list also belongs in live_defaults or pk_defaults, under its short name.
std::vector<ConfigFieldSchema> live_fields(const std::string& p) {
  FieldType number{FieldType::Kind::Number};
  std::vector<ConfigFieldSchema> pk = {
      field(p + "pk.enable", FieldType::boolean(), "Enable PK", "Enable PK battle feature", true),
      field(p + "pk.default_duration_secs", FieldType::integer(), "Default Duration", "Default PK duration in seconds", 300),
      field(p + "pk.max_duration_secs", FieldType::integer(), "Max Duration", "Maximum PK duration in seconds", 600),
      field(p + "pk.invite_timeout_secs", FieldType::integer(), "Invite Timeout", "PK invite timeout in seconds", 30),
      field(p + "pk.score_ratio", number, "Score Ratio", "Score ratio (1 coin = ratio points)", 1.0)};
  return {
      field(p + "enable", FieldType::boolean(), "Enable Live", "Enable live streaming extension", true),
      field(p + "max_audience", FieldType::integer(), "Max Audience", "Maximum audience per live room", 10000),
      field(p + "max_link_mic", FieldType::integer(), "Max Link Mic", "Maximum link mic participants", 9),
      field(p + "danmaku_rate_limit", FieldType::integer(), "Danmaku Rate Limit", "Danmaku messages per second limit", 10),
      field(p + "auto_start", FieldType::boolean(), "Auto Start", "Auto start live when stream begins", true),
      field(p + "auto_stop", FieldType::boolean(), "Auto Stop", "Auto stop live when stream ends", true),
      field(p + "auto_stop_delay_secs", FieldType::integer(), "Auto Stop Delay", "Delay seconds before auto stop", 30),
      field(p + "pk", object(std::move(pk)), "PK", "PK battle configuration", pk_defaults(), false),
      field(p + "report_retention_days", FieldType::integer(), "Report Retention Days",
            "Report data retention period in days (0 = forever)", 7),
      field(p + "heartbeat_interval_ms", FieldType::integer(), "Heartbeat Interval (ms)",
            "Recommended frontend heartbeat report interval in milliseconds (0 = client default)", 2000)};
}

}  // namespace

// These keys and values have to agree with the fields of room_config_schema. The "meeting" and
// "live" objects come from the same helpers in both places, but the plain values are repeated by
// hand. The null for "verify_url" means no URL is set, which is different from an empty text.
json room_default_values() {
  return json{{"enable", true},
              {"app_name", "room"},
              {"max_users_per_room", 0},
              {"ping", "ping"},
              {"pong", "pong"},
              {"ping_interval", 30},
              {"ping_timeout", 60},
              {"private_rooms", json::object()},
              {"verify_url", nullptr},
              {"verify_method", "POST"},
              {"verify_headers", json::object()},
              {"meeting", meeting_defaults()},
              {"live", live_defaults()}};
}

sdk::config::PluginSchemaRecord room_config_schema() {
  sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Room Plugin Configuration";
  r.description = "Multi-user room management plugin";
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable the plugin", true),
      field("app_name", FieldType::string(), "App Name", "Application name for room streams", "room"),
      field("max_users_per_room", FieldType::integer(), "Max Users Per Room", "Maximum users per room (0 = unlimited)", 0),
      field("ping", FieldType::string(), "Ping", "Ping message", "ping"),
      field("pong", FieldType::string(), "Pong", "Pong message", "pong"),
      field("ping_interval", FieldType::integer(), "Ping Interval", "Ping interval in seconds", 30),
      field("ping_timeout", FieldType::integer(), "Ping Timeout", "Ping timeout in seconds", 60),
      field("private_rooms", secret_map(), "Private Rooms", "Private room passwords (room_id -> password)", json::object()),
      field("verify_url", pattern("^https?://.+$"), "Verify URL", "Verification URL", nullptr),
      field("verify_method", pattern("^(GET|POST|PUT|DELETE)$"), "Verify Method", "Verification method (GET, POST)", "POST"),
      field("verify_headers", secret_map(), "Verify Headers", "HTTP headers for verification request", json::object()),
      field("meeting", object(meeting_fields("meeting.")), "Meeting", "Meeting extension configuration", meeting_defaults()),
      field("live", object(live_fields("live.")), "Live", "Live streaming extension configuration", live_defaults()),
  };
  // Set from the same function that the header offers on its own, so the record and a direct
  // caller see identical defaults.
  r.defaults = room_default_values();
  return r;
}

}  // namespace ostrivel::room
