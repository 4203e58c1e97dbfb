/*
 * Pins down the configuration schemas and default values of the plugins: field names and order,
 * groups, limits, and the agreement between a schema and its defaults. Some tests call a single
 * schema or default function directly; others run register_plugin_schemas on a fresh store and
 * read the records back by plugin name. Records from either source may then go through
 * check_schema_bounds, or their defaults through a plugin's own configuration reader. Many checks
 * go by index, so adding, moving or removing a field usually means editing the expected lists
 * here. Each test creates its own store and defaults, and none relies on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/testing/log_capture.hpp"
#include "yaml/json.hpp"
#include "main/schema_bounds.hpp"
#include "main/schemas.hpp"
#include "live/config.hpp"
#include "logrotate/schema.hpp"
#include "manager/plugin/config_lookup.hpp"
#include "meeting/plugin.hpp"

using namespace ostrivel;
using namespace ostrivel::main_app;
using sdk::config::ConfigSection;

namespace {
// Returns the keys in the order in which entries() yields them, so callers can compare position as
// well as presence.
std::vector<std::string> keys(const yaml::Value& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries()) out.push_back(e.key.as_string());
  return out;
}
}  // namespace

TEST(Schemas, RtmpFieldsAndComposition) {
  auto r = rtmp_config_schema();
  // Stops the test if the count differs, because the lines below index up to the fourth field.
  ASSERT_EQ(r.fields.size(), 4u);
  EXPECT_EQ(r.fields[1].name, "chunk_size");
  EXPECT_EQ(r.fields[2].name, "max_connections");
  EXPECT_EQ(r.fields[3].name, "max_connections_per_address");
  EXPECT_EQ(r.fields[1].type.min, 128);
  EXPECT_EQ(r.fields[1].type.max, 65536);
  EXPECT_EQ(r.fields[1].ui.suffix, " bytes");
  EXPECT_EQ(*r.fields[1].default_value, 4096);
  // Composition takes the plugin's own fields and the shared sections it uses. The result begins
  // with the plugin's own fields, and a group named "specific" that lists exactly those comes
  // after the shared groups.
  auto c = compose_plugin_schema(r.fields, {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Tcp});
  ASSERT_GT(c.fields.size(), 2u);
  EXPECT_EQ(c.fields[0].name, "enable");
  EXPECT_EQ(c.fields[1].name, "chunk_size");
  std::set<std::string> seen;
  // The second part of insert's result is false when the name is already in the set, so a field
  // present both in the plugin and in a section would be reported by name.
  for (const auto& f : c.fields) EXPECT_TRUE(seen.insert(f.name).second) << f.name;
  ASSERT_FALSE(c.groups.empty());
  EXPECT_EQ(c.groups.back().name, "specific");
  EXPECT_EQ(c.groups.back().label, "专属配置");
  EXPECT_EQ(c.groups.back().fields,
            (std::vector<std::string>{"enable", "chunk_size", "max_connections", "max_connections_per_address"}));
}

// Takes a shared field as the plugin's own and changes only its label, so the label tells which of
// the two copies survived. There must be one field of that name, and it must be the plugin's, in
// first place.
TEST(Schemas, OwnFieldShadowsGlobalField) {
  auto globals = sdk::config::global_config_schema({ConfigSection::Publish});
  ASSERT_FALSE(globals.empty());
  std::vector<sdk::config::ConfigFieldSchema> own = {globals.front()};
  own.front().label = "mine";
  auto c = compose_plugin_schema(own, {ConfigSection::Publish});
  int n = 0;
  // The comparison adds 1 for each match, so n counts the fields that have this name.
  for (const auto& f : c.fields) n += f.name == own.front().name;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(c.fields.front().label, "mine");
}

TEST(Schemas, SrtAndLogRotate) {
  auto s = srt_config_schema();
  // The default is present and holds JSON null, which differs from a field with no default at all.
  // Null must also get past the minimum length of 10 when the defaults are checked against the
  // schema in the last test.
  EXPECT_TRUE(s.fields[2].default_value->is_null());
  EXPECT_EQ(s.fields[2].type.kind, sdk::config::FieldType::Kind::Password);
  EXPECT_EQ(s.fields[2].type.min_length, 10u);
  EXPECT_EQ(s.fields[2].type.max_length, 79u);
  auto l = plugin_logrotate::logrotate_config_schema();
  // The record itself has no groups here, unlike composed ones, where the "specific" group is
  // expected.
  EXPECT_FALSE(l.groups);
  EXPECT_EQ(l.fields[0].ui.column_span, 2u);
  EXPECT_EQ(l.fields[1].type.max, 1073741824);
  EXPECT_EQ(l.fields[3].type.options.size(), 5u);
  EXPECT_EQ(l.defaults["date_format"], "%Y-%m-%d");
}

TEST(Schemas, DefaultConfigurationKeys) {
  EXPECT_EQ(keys(srt_default_config()),
            (std::vector<std::string>{"enable", "listen_addr", "passphrase", "latency_ms", "max_bandwidth"}));
  // Positions are taken from both ends, so the keys between enable and chunked may change without
  // breaking the test; of those, only tcp is looked for.
  auto flv = keys(flv_default_config());
  EXPECT_EQ(flv.front(), "enable");
  EXPECT_EQ(flv[flv.size() - 2], "chunked");
  EXPECT_EQ(flv.back(), "buffer_size");
  EXPECT_NE(std::find(flv.begin(), flv.end(), "tcp"), flv.end());
  EXPECT_EQ(keys(logrotate_default_config()).size(), 9u);
}

TEST(Schemas, RegistrationStoresSchemasAndDefaults) {
  ConfigSchemaStore store;
  manager::plugin::StructDefaults defaults;
  // Must exist before the registration call, as the log lines looked for below are written during
  // it.
  ostrivel::testing::LogCapture cap;
  std::vector<std::string> published;
  // Called with a plugin's name and its record as JSON. The names are gathered in call order, so
  // the comparison below fixes the order of registration too, not just the set of plugins. Other
  // tests pass nullptr when they need only the stored result.
  register_plugin_schemas(store, defaults, [&](const std::string& name, nlohmann::json record) {
    EXPECT_TRUE(record.contains("fields") && record.contains("defaults") && record.contains("title")) << name;
    published.push_back(name);
  });
  const std::vector<std::string> order = {"rtmp", "rtsp", "flv", "hls", "webrtc", "srt", "webtransport", "gb28181",
                                          "mp4", "snap", "debug", "test", "sei", "logrotate", "crontab", "room",
                                          "user_system", "onvif", "transcode", "homekit", "report", "crypto", "mix",
                                          "cluster", "alsa", "v4l2", "live", "meeting"};
  EXPECT_EQ(published, order);
  // Together with the loop below this rules out extras: the list holds 28 different names, each
  // must be found, and the store may hold no more than 28.
  EXPECT_EQ(store.names().size(), 28u);
  for (const auto& n : order) {
    EXPECT_TRUE(store.get(n)) << n;
    EXPECT_TRUE(defaults.get(n)) << n;
    EXPECT_TRUE(cap.contains(n + " plugin config schema registered"));
  }
  EXPECT_EQ(store.get("rtmp")->groups->back().name, "specific");
  // RTSP: its five own fields first, then the shared ones without repeats; defaults as built in.
  auto rtsp = *store.get("rtsp");
  const std::vector<std::string> own = {"enable", "pull_mode", "enable_udp", "udp_port_min", "udp_port_max"};
  std::vector<std::string> names;
  for (const auto& f : rtsp.fields) names.push_back(f.name);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), own);
  // A set drops repeats, so equal sizes mean that no shared field came in a second time beside an
  // own field such as enable.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(rtsp.groups->back().name, "specific");
  EXPECT_EQ(rtsp.defaults["udp_port_min"], 10000);
  EXPECT_EQ(rtsp.defaults["udp_port_max"], 20000);
  EXPECT_EQ(rtsp.defaults["tcp"]["listen_addr"], ":554");
  auto hls = *store.get("hls");
  EXPECT_EQ(hls.fields[0].name, "enable");
  EXPECT_EQ(hls.fields[3].ui.column_span, 2u);
  EXPECT_EQ(hls.groups->back().fields.size(), 8u);
  EXPECT_TRUE(hls.defaults["udp"].is_null());
  EXPECT_TRUE(hls.defaults["tcp"]["tls"].is_null());
}

// The live and meeting records describe exactly the keys their plugins read: the stored default
// is the schema's default, every top-level key has its field, and the plugin reads the default
// back as its built-in configuration.
TEST(Schemas, LiveAndMeetingRecordsMatchWhatThePluginsRead) {
  // Pairs a plugin's record with its separately built YAML defaults and a function that feeds the
  // stored form to the plugin's reader.
  struct Case {
    const char* name;
    sdk::config::PluginSchemaRecord record;
    yaml::Value defaults;
    std::function<bool(const nlohmann::json&)> reads_as_builtin;
  };
  const std::vector<Case> cases = {
      {"live", plugin_live::live_config_schema(), live_default_config(),
       [](const nlohmann::json& j) {
         // Most values are compared with a default-constructed configuration, so they follow the
         // built-in ones. The link limit is compared with a literal 8, as the meeting's
         // participant limit is with 100, so changing either of those defaults means changing this
         // test as well.
         auto c = plugin_live::read_live_config(j);
         const plugin_live::LiveConfig d;
         return c && c->max_audience == d.max_audience && c->max_link_mic == 8 && c->enable_robots == d.enable_robots &&
                c->pk_duration_secs == d.pk_duration_secs && c->report_retention_days == d.report_retention_days &&
                c->gifts.empty();
       }},
      {"meeting", plugin_meeting::meeting_config_schema(), meeting_default_config(),
       [](const nlohmann::json& j) {
         auto c = plugin_meeting::read_meeting_config(j);
         const plugin_meeting::MeetingConfig d;
         return c && c->max_participants == 100 && c->recording_dir == d.recording_dir && c->cli_tool == d.cli_tool &&
                c->cli_timeout_secs == d.cli_timeout_secs;
       }},
  };
  for (const auto& c : cases) {
    // A failed conversion turns into JSON null, which then differs from the record's defaults in
    // the next check instead of being passed over.
    const nlohmann::json stored = yaml::to_json(c.defaults).value_or(nullptr);
    EXPECT_EQ(stored, c.record.defaults) << c.name;
    std::set<std::string> fields;
    for (const auto& f : c.record.fields) {
      fields.insert(f.name);
      // The default is held twice, in the field and in the record's defaults object. at() throws
      // when the object lacks the field, so a field without a stored default fails the test.
      EXPECT_EQ(f.default_value, c.record.defaults.at(f.name)) << c.name << " " << f.name;
    }
    std::set<std::string> keys_of_default;
    for (const auto& [k, v] : stored.items()) keys_of_default.insert(k);
    // Comparing whole sets catches both directions: a field with no default key, and a default key
    // that no field describes.
    EXPECT_EQ(fields, keys_of_default) << c.name;
    EXPECT_TRUE(c.reads_as_builtin(stored)) << c.name;
    ASSERT_TRUE(c.record.groups) << c.name;
    // The last group must be as long as the whole record. A shared section's fields added to
    // either record would sit outside that group and break this.
    EXPECT_EQ(c.record.groups->back().fields.size(), c.record.fields.size()) << c.name;
  }
  // Every meeting key is required (a section without one is refused as a whole).
  for (const auto& f : plugin_meeting::meeting_config_schema().fields) EXPECT_TRUE(f.required) << f.name;
}

// schema_from_defaults builds a schema from a default configuration alone. The field count must
// equal the number of top-level keys, and a nested section becomes one Object field with its keys
// as members.
TEST(Schemas, PluginsStillToComeDescribeEveryKeyOfTheirDefaults) {
  auto room = schema_from_defaults("Room", "rooms", room_default_config());
  ASSERT_EQ(room.fields.size(), keys(room_default_config()).size());
  const auto& live = room.fields.back();
  EXPECT_EQ(live.name, "live");
  EXPECT_EQ(live.type.kind, sdk::config::FieldType::Kind::Object);
  // Member names carry the parent's key as a prefix, while the defaults object below keeps the
  // plain nested keys.
  EXPECT_EQ(live.type.fields.front().name, "live.enable");
  EXPECT_EQ(room.defaults["live"]["pk"]["score_ratio"], 1.0);
  // Kept in a named value because find returns a pointer that is used on the following lines.
  const auto rtsp = rtsp_default_config();
  const auto* tcp = rtsp.find("tcp");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->find("listen_addr")->as_string(), ":554");
  // The cluster defaults have no enable key, so code that goes through all plugins cannot count on
  // finding one.
  EXPECT_FALSE(cluster_default_config().find("enable"));
}

TEST(Schemas, RoomRecordHasItsFortyFieldsInSevenGroups) {
  auto r = room_config_schema();
  ASSERT_EQ(r.fields.size(), 40u);
  EXPECT_EQ(r.fields.front().name, "enable");
  EXPECT_EQ(r.fields.back().name, "http.write_timeout");
  ASSERT_TRUE(r.groups);
  std::vector<std::string> names;
  // Collects the names a group may refer to: the top-level fields and the members one level inside
  // an object field. Deeper names such as pk.enable are left out, so a group that listed one would
  // fail the check below.
  std::set<std::string> known;
  for (const auto& f : r.fields) {
    known.insert(f.name);
    for (const auto& n : f.type.fields) known.insert(n.name);
  }
  for (const auto& g : *r.groups) {
    names.push_back(g.name);
    // Ties the two facts together: "specific" must have no description and the other groups must
    // have one.
    EXPECT_EQ(g.description.has_value(), g.name != "specific") << g.name;
    for (const auto& f : g.fields) EXPECT_TRUE(known.count(f)) << g.name << ": " << f;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"network", "publish", "subscribe", "http", "specific", "meeting", "live"}));
  // Returns a copy of the field. The name must exist in the record, as the search result is
  // dereferenced without comparing it with end().
  auto find = [&](const std::string& n) {
    return *std::find_if(r.fields.begin(), r.fields.end(), [&](const auto& f) { return f.name == n; });
  };
  EXPECT_TRUE(find("verify_url").default_value->is_null());
  EXPECT_EQ(find("verify_method").type.pattern, "^(GET|POST|PUT|DELETE)$");
  EXPECT_EQ(find("private_rooms").type.kind, sdk::config::FieldType::Kind::Map);
  const auto live = find("live");
  EXPECT_EQ(live.type.fields[7].name, "live.pk");
  // The prefix is just the nearest parent, not the whole path: the member of live.pk is pk.enable,
  // not live.pk.enable. That is also why a refusal for live, pk, score_ratio names
  // `pk.score_ratio` in the bounds test further down.
  EXPECT_EQ(live.type.fields[7].type.fields[0].name, "pk.enable");
  EXPECT_EQ(find("public_ip").ui.help_text, "Leave empty to inherit from global");
  EXPECT_EQ(*find("publish.ring_size").type.min, 1);
}

TEST(Schemas, WebRtcRecordCarriesThePluginsDefaults) {
  auto r = webrtc_config_schema();
  EXPECT_EQ(r.fields[1].name, "port_range");
  // The port range default appears in three places: the field, the record's defaults and the YAML
  // defaults the plugin starts with. Each is compared with the same text, so a change made in one
  // place alone fails. The value also has the form its pattern asks for: udp, a colon, then two
  // numbers joined by a dash.
  EXPECT_EQ(*r.fields[1].default_value, "udp:9000-9100");
  EXPECT_EQ(r.fields[1].type.pattern, "^(udp|tcp):\\d+-\\d+$");
  EXPECT_EQ(r.defaults["port_range"], "udp:9000-9100");
  ASSERT_TRUE(r.groups);
  EXPECT_EQ(r.groups->back().name, "specific");
  EXPECT_EQ(r.groups->back().fields.size(), 11u);
  EXPECT_EQ(yaml::to_json(webrtc_default_config())->at("port_range"), "udp:9000-9100");
  // The session bounds show their defaults and the largest value a save may give them.
  for (const char* name : {"max_sessions", "max_pending_sessions"}) {
    auto f = std::find_if(r.fields.begin(), r.fields.end(), [&](const auto& x) { return x.name == name; });
    ASSERT_NE(f, r.fields.end()) << name;
    EXPECT_EQ(*f->type.min, 1) << name;
    EXPECT_EQ(*f->type.max, 10000) << name;
    EXPECT_EQ(*f->default_value, r.defaults[name]) << name;
  }
  EXPECT_EQ(r.defaults["max_sessions"], 2000);
  EXPECT_EQ(r.defaults["max_pending_sessions"], 500);
  // The shares per address: 0 is a tenth of the bound.
  for (const char* name : {"max_sessions_per_address", "max_pending_sessions_per_address"}) {
    auto f = std::find_if(r.fields.begin(), r.fields.end(), [&](const auto& x) { return x.name == name; });
    ASSERT_NE(f, r.fields.end()) << name;
    // The minimum is 0 here and not 1 as for the session bounds above, because 0 is the default
    // itself and has to pass its own field's check.
    EXPECT_EQ(*f->type.min, 0) << name;
    EXPECT_EQ(*f->type.max, 10000) << name;
    EXPECT_EQ(r.defaults[name], 0) << name;
  }
}

// GB28181 is shown as a composite record: its own settings, the publish, subscribe and UDP
// overrides, and the SIP servers in a group of their own after the plugin's group.
TEST(Schemas, Gb28181IsCompositeWithItsSipGroupLast) {
  auto r = gb28181_composite_schema();
  EXPECT_EQ(r.version, "0.2.0");
  EXPECT_EQ(r.title, "GB28181 Plugin Configuration");
  EXPECT_EQ(r.description, "GB28181 national standard video surveillance plugin");
  ASSERT_TRUE(r.groups);
  std::vector<std::string> names;
  for (const auto& g : *r.groups) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"network", "publish", "subscribe", "udp", "specific", "sip"}));
  // The index relies on the group order just compared: "specific" is fifth and "sip" sixth. A new
  // shared section would shift both, so the list of names and these indexes must change together.
  const auto& specific = (*r.groups)[4].fields;
  EXPECT_EQ(specific, (std::vector<std::string>{"enable", "rtp_port_min", "rtp_port_max", "heartbeat_timeout",
                                                "register_timeout", "download_storage_path",
                                                "download_retention_days", "media_transport",
                                                "max_new_devices_per_ip", "max_sessions_per_device",
                                                "max_sessions_per_ip", "max_channels_per_device",
                                                "max_device_media_bytes", "max_device_media_bytes_per_ip"}));
  EXPECT_EQ((*r.groups)[5].label, "SIP 配置");
  EXPECT_EQ((*r.groups)[5].fields, (std::vector<std::string>{"sip"}));
  std::set<std::string> fields;
  // Overrides from shared sections are stored as flat fields with dotted names, so
  // publish.max_count is looked up as one name and not inside a publish field.
  for (const auto& f : r.fields) fields.insert(f.name);
  for (const char* n : {"sip", "publish.max_count", "subscribe.max_count", "udp.listen_addr", "public_ip"})
    EXPECT_TRUE(fields.count(n)) << n;
  EXPECT_TRUE(r.defaults["sip"].is_array());
}

// A save names only some fields; each that is a number must lie within its field's bounds, at
// the top level, in a shared section or inside an object or a list of records.
TEST(Schemas, BoundsOfTheSchemaRefuseOutOfRangeNumbers) {
  ConfigSchemaStore store;
  manager::plugin::StructDefaults defaults;
  register_plugin_schemas(store, defaults, nullptr);
  struct Case {
    const char* plugin;
    const char* fields;
    const char* error;  // nullptr: accepted
  };
  // The edges are tried from both sides: for chunk_size 127 is refused and 65536 accepted, for
  // max_sessions 10001 is refused and 10000 accepted. A key without a field passes whatever its
  // size, as 1e300 does, because this check does not look for unknown keys. These limits come from
  // the registered schemas, so changing one there changes the expected message here.
  const Case cases[] = {
      {"rtmp", R"({"chunk_size": 99999999})", "`chunk_size`: 99999999 is above the maximum 65536"},
      {"rtmp", R"({"chunk_size": 127})", "`chunk_size`: 127 is below the minimum 128"},
      {"rtmp", R"({"chunk_size": 65536})", nullptr},
      {"rtmp", R"({"chunk_size": 4096, "enable": true})", nullptr},
      {"rtmp", R"({"publish": {"max_count": 10001}})", "`publish.max_count`: 10001 is above the maximum 10000"},
      {"rtmp", R"({"publish": {"max_count": 5}})", nullptr},
      {"rtmp", R"({"unknown": 1e300})", nullptr},
      {"room", R"({"live": {"pk": {"score_ratio": -1}}})", "`pk.score_ratio`: -1 is below the minimum 0"},
      {"room", R"({"live": {"max_audience": 5}})", nullptr},
      {"rtmp", R"({"publish": [999999]})", "`publish`: an object is expected, not a list"},
      {"transcode", R"({"local_rtmp": {"x": "ZZVAL"}})", "`local_rtmp`: a text is expected, not an object"},
      {"transcode", R"({"local_rtmp": ["ZZVAL"]})", "`local_rtmp`: a text is expected, not a list"},
      {"debug", R"({"log_level": ["info"]})", "`log_level`: one of its options is expected, not a list"},
      {"live", R"({"max_audience": 500})", nullptr},
      {"webrtc", R"({"max_sessions": 10001})", "`max_sessions`: 10001 is above the maximum 10000"},
      {"webrtc", R"({"max_pending_sessions": 0})", "`max_pending_sessions`: 0 is below the minimum 1"},
      {"webrtc", R"({"max_sessions": 10000, "max_pending_sessions": 1})", nullptr},
      {"webrtc", R"({"max_sessions_per_address": 10001})", "`max_sessions_per_address`: 10001 is above the maximum 10000"},
      {"webrtc", R"({"max_sessions_per_address": 0, "max_pending_sessions_per_address": 5})", nullptr},
  };
  for (const auto& c : cases) {
    auto record = store.get(c.plugin);
    // The record is dereferenced on the next line, so a plugin missing from the store has to end
    // the test here.
    ASSERT_TRUE(record) << c.plugin;
    auto r = check_schema_bounds(*record, nlohmann::json::parse(c.fields));
    if (!c.error) {
      EXPECT_TRUE(r) << c.fields << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.fields;
      EXPECT_EQ(r.error(), c.error) << c.fields;
    }
  }
}

// The publish rules are described by the shape the transcode plugin reads them with: a save the
// schema passes is one the plugin reads at start, and one it would refuse is refused by name.
TEST(Schemas, TranscodeRulesAreCheckedByThePluginsOwnShape) {
  ConfigSchemaStore store;
  manager::plugin::StructDefaults defaults;
  register_plugin_schemas(store, defaults, nullptr);
  auto record = store.get("transcode");
  ASSERT_TRUE(record);
  // Gives 120 lists nested in one another. As the value of outputs, the first is the list of
  // outputs, the second is read as output 0 in its list form, and the third stands where target
  // belongs. The refusal therefore comes at `outputs[0].target`, and the levels below do not
  // change the answer.
  const std::string deep = std::string(120, '[') + std::string(120, ']');
  // Records given as lists are read by position. In [[["t", ["libx264", null, 800]]]] the outer
  // list is the rule, the next its outputs, the next one output with "t" as target, and the
  // innermost its options, where the third value is video_bitrate. Putting "800k" there is thus
  // refused under that name. A rule has one value, so [[], 1] is refused for having 2.
  struct Case {
    // Owns its text, unlike the plain pointers in the other tables, because one case is put
    // together at run time from deep.
    std::string fields;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"onpub": {"^live/(.+)$": {"outputs": [{"target": "rtmp://h/hd/$1", "options": {"video_bitrate": 800}}]}}})", nullptr},
      {R"({"onpub": {}})", nullptr},
      {R"({"onpub": {"^a$": {"outputs": )" + deep + "}}}",
       "`onpub.^a$.outputs[0].target`: a text is expected, not a list"},
      {R"({"onpub": {"^a$": null}})", "`onpub.^a$`: an object is expected, not null"},
      // As the reader takes them, records may come as the lists of their values.
      {R"({"onpub": {"^a$": [[["t", ["libx264", null, 800]]]]}})", nullptr},
      {R"({"onpub": {"^a$": [[["t", ["libx264", null, "800k"]]]]}})",
       "`onpub.^a$.outputs[0].options.video_bitrate`: a whole number is expected, not a text"},
      {R"({"onpub": {"^a$": [[], 1]}})", "`onpub.^a$`: a record of at most 1 values is expected, not 2"},
      {R"({"onpub": {"^a$": {"outputs": {"target": "x"}}}})", "`onpub.^a$.outputs`: a list is expected, not an object"},
      {R"({"onpub": {"^a$": {"outputs": [{"target": 5}]}}})", "`onpub.^a$.outputs[0].target`: a text is expected, not a number"},
      {R"({"onpub": {"^a$": {"outputs": [{"options": {"video_bitrate": -1}}]}}})",
       "`onpub.^a$.outputs[0].options.video_bitrate`: -1 is below the minimum 0"},
      {R"({"onpub": {"^a$": {"outputs": [{"options": {"frame_rate": "25"}}]}}})",
       "`onpub.^a$.outputs[0].options.frame_rate`: a number is expected, not a text"},
      {R"({"onpub": ["^a$"]})", "`onpub`: an object is expected, not a list"},
  };
  for (const auto& c : cases) {
    auto r = check_schema_bounds(*record, nlohmann::json::parse(c.fields));
    if (!c.error) {
      EXPECT_TRUE(r) << c.fields << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.fields;
      EXPECT_EQ(r.error(), c.error) << c.fields;
    }
  }
  // The rules are a map of user-named entries: a save that states them takes them whole.
  const auto maps = plugin_whole_maps();
  // Checked first because at() throws for a plugin that is not in the map.
  ASSERT_TRUE(maps.count("transcode"));
  EXPECT_EQ(maps.at("transcode"), (std::vector<yaml::KeyPath>{{"onpub"}}));
  // Room has two such maps, and their order in the list counts in this comparison. Each path is a
  // single key, as the maps sit at the top level of the configuration.
  EXPECT_EQ(maps.at("room"), (std::vector<yaml::KeyPath>{{"private_rooms"}, {"verify_headers"}}));
}

// What the plugins start with fits their schemas: the start-up check reports only what was
// stored or written against them, and a save of the defaults is never refused.
TEST(Schemas, EveryPluginsDefaultsFitItsSchema) {
  ConfigSchemaStore store;
  manager::plugin::StructDefaults defaults;
  register_plugin_schemas(store, defaults, nullptr);
  for (const auto& name : store.names()) {
    auto record = store.get(name);
    ASSERT_TRUE(record) << name;
    // Defaults that are not an object have no keys to match with fields, so such a record is
    // skipped rather than counted as a failure.
    if (!record->defaults.is_object()) continue;
    // Passes the whole defaults object as if it were a save. A new limit that a plugin's own
    // default breaks, say a minimum of 1 on a field that defaults to 0, fails here with the
    // plugin's name and the refusal.
    auto r = check_schema_bounds(*record, record->defaults);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
  }
}
