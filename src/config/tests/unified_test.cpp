/*
 * Checks how a plugin's configuration is resolved from its layers: defaults, the file's section,
 * the stored item, environment overrides and run-time values. Apart from the error texts, the
 * tests build a Fixture, write to its layers through the manager, the in-memory environment or a
 * FakeStore, and read the result back typed, untyped or as JSON. The layers are given different
 * numbers (5 in the file, 7 in the store, 9 at run time), so a wrong result tells which layer won.
 * The last test walks through the layer changes and checks that the generation moves with each.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "codec/media_error.hpp"
#include "config/common.hpp"
#include "config/store.hpp"
#include "config/unified.hpp"
#include "config/user_system.hpp"

namespace ostrivel::config {
namespace {

using yaml::Value;

// Text that does not parse fails the running test but still gives a default-constructed Value, so
// the checks after it go on instead of taking a value out of a result that holds an error.
Value Y(std::string_view text) {
  auto r = yaml::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : Value();
}

// A store whose contents a test edits in place through `items`, keyed by the full name such as
// "plugin.rtmp". The next get sees an edit, but generation() stays put until the test raises
// `reloads` itself.
class FakeStore final : public ConfigStore {
 public:
  std::map<std::string, StoreValue> items;
  std::uint64_t reloads = 0;
  std::optional<StoreValue> get(const std::string& key) const override {
    auto it = items.find(key);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t generation() const override { return reloads; }
};

// Members are initialised in the order they are declared, so `env` has to stand before `manager`
// and `manager` before `unified`. The pointers are shared, which lets a test set a variable or a
// section after construction and have the next read see it.
struct Fixture {
  std::shared_ptr<MapEnv> env = std::make_shared<MapEnv>();
  std::shared_ptr<ConfigManager> manager = std::make_shared<ConfigManager>(env);
  UnifiedConfig unified{manager};
};

// The texts are compared whole, prefix included, because other tests here recognise a failure by
// the same to_string() output.
TEST(ConfigError, DisplayTexts) {
  EXPECT_EQ(ConfigError::io("disk").to_string(), "IO error: disk");
  EXPECT_EQ(ConfigError::yaml("bad").to_string(), "YAML parse error: bad");
  EXPECT_EQ(ConfigError::invalid("m").to_string(), "Invalid configuration: m");
  EXPECT_EQ(ConfigError::plugin_not_found("x").to_string(), "Plugin not found: x");
  EXPECT_EQ(ConfigError::key_not_found("k").to_string(), "Configuration key not found: k");
}

TEST(ConfigManager, LoadDocumentAndSections) {
  Fixture f;
  // Section names are matched without case: "RTMP" is listed as "rtmp" and found as "Rtmp". A null
  // section (`hls: ~`) still counts as a plugin, while `global` is not listed as one.
  ASSERT_TRUE(f.manager->load_document(Y("global: {PublicIP: 1.1.1.1}\nRTMP: {enable: false}\nhls: ~\n")).ok());
  EXPECT_EQ(f.manager->snapshot_global_config().common.public_ip, "1.1.1.1");
  auto names = f.manager->plugin_names();
  // Sorted first so that the check does not depend on the order in which the manager lists its
  // plugins.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hls", "rtmp"}));
  EXPECT_TRUE(f.manager->file_plugin_section("Rtmp"));
  // A global section that is no mapping changes nothing (one value that does not read takes its
  // default alone: settle_test).
  auto bad = f.manager->load_document(Y("global: [1]\nflv: {}\n"));
  // The document is refused as a whole: the flv section beside the bad global one is not taken,
  // and the address loaded before stays in force.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "YAML parse error: invalid type: sequence, expected struct GlobalConfig");
  EXPECT_FALSE(f.manager->file_plugin_section("flv"));
  EXPECT_EQ(f.manager->snapshot_global_config().common.public_ip, "1.1.1.1");
}

TEST(ConfigManager, PluginEnabled) {
  Fixture f;
  // Of the four sections, just the plain boolean false switches its plugin off. The text 'false'
  // is a string and not a boolean, so "c" stays on, as does "d", which has no `enable` key.
  f.manager->set_file_section("a", Y("enable: false"));
  f.manager->set_file_section("b", Y("enable: !t true"));
  f.manager->set_file_section("c", Y("enable: 'false'"));
  f.manager->set_file_section("d", Y("other: 1"));
  EXPECT_FALSE(f.unified.is_plugin_enabled("A"));
  EXPECT_TRUE(f.unified.is_plugin_enabled("b"));
  EXPECT_TRUE(f.unified.is_plugin_enabled("c"));
  EXPECT_TRUE(f.unified.is_plugin_enabled("d"));
  EXPECT_TRUE(f.unified.is_plugin_enabled("none"));
  GlobalConfig g;
  // disable_all reaches a plugin that has no section at all; "d" has a section, and that is enough
  // to keep it on although the section does not mention `enable`.
  g.disable_all = true;
  f.manager->set_global_config(g);
  EXPECT_FALSE(f.unified.is_plugin_enabled("none"));
  EXPECT_TRUE(f.unified.is_plugin_enabled("d"));
}

TEST(UnifiedConfig, LayerOrder) {
  Fixture f;
  FakeStore* store = nullptr;
  auto s = std::make_shared<FakeStore>();
  // `store` points at the object that is attached below, so edits made through it later are seen
  // by the next read: the stored item is fetched anew on each call.
  store = s.get();
  // kick_exist is set here and left out of the file's section, so this one field shows whether a
  // merge went below `publish`.
  ASSERT_TRUE(f.unified.register_default_config("rtmp", "publish: {max_count: 0, kick_exist: true}\n").ok());
  f.manager->set_file_section("rtmp", Y("publish: {max_count: 5}"));
  // File layers: a one-level merge for typed reads, a deep merge for untyped ones.
  auto typed = f.unified.get_plugin_config<CommonConfig>("RTMP");
  ASSERT_TRUE(typed.ok());
  // The typed read takes the file's `publish` in place of the default's whole record: max_count is
  // 5 and kick_exist is back at the built-in false. The untyped read merges inside `publish` and
  // keeps true.
  EXPECT_EQ(typed.value().publish.max_count, 5u);
  EXPECT_FALSE(typed.value().publish.kick_exist);
  auto untyped = f.unified.get_plugin_config("rtmp");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(*untyped, Y("publish: {max_count: 5, kick_exist: true}"));
  // Stored fields win over the file layers; fields not stored keep coming from them.
  f.unified.attach_store(s);
  store->items["plugin.rtmp"] = StoreValue::yaml("publish: {max_count: 7}");
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("rtmp").value().publish.max_count, 7u);
  // With a stored item the typed read starts from the deep merge as well, so the default's
  // kick_exist: true, lost in the typed read above, is there again.
  EXPECT_TRUE(f.unified.get_plugin_config<CommonConfig>("rtmp").value().publish.kick_exist);
  EXPECT_EQ(*f.unified.get_plugin_config("rtmp"), Y("publish: {max_count: 7, kick_exist: true}"));
  f.manager->set_file_section("rtmp", Y("publish: {max_count: 5, publish_timeout: 3}"));
  // The file's max_count of 5 stays hidden under the stored 7, while publish_timeout, which the
  // stored item does not name, comes through from the new section.
  EXPECT_EQ(*f.unified.get_plugin_config("rtmp"), Y("publish: {max_count: 7, kick_exist: true, publish_timeout: 3}"));
  // Run-time values win over everything.
  f.unified.set_runtime_config("Rtmp", Y("publish: {max_count: 9}"));
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("rtmp").value().publish.max_count, 9u);
  // A run-time value is not merged with anything: kick_exist and publish_timeout from the lower
  // layers are gone until it is removed, and then the stored 7 is back.
  EXPECT_EQ(*f.unified.get_plugin_config("RTMP"), Y("publish: {max_count: 9}"));
  EXPECT_TRUE(f.unified.remove_runtime_config("rtmp"));
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("rtmp").value().publish.max_count, 7u);
}

// A plugin with no configuration in force until it runs reads a stored change of one field with
// its other fields at their registered defaults; one with a file section reads it over the file.
TEST(UnifiedConfig, StoredChangeOverRegisteredDefaults) {
  Fixture f;
  auto s = std::make_shared<FakeStore>();
  // The call replaces the whole table of registered defaults, so the later call that names rtmp
  // alone also takes away those of cluster and mix.
  f.unified.set_registered_defaults({{"cluster", Y("allocation: {ticket_ttl: 30, candidate_limit: 3}\nrole: []")},
                                     {"mix", Y("enable: false\nmax_streams: 4")}});
  // Without a stored change nothing is in force: the plugin keeps its built-in values.
  EXPECT_FALSE(f.unified.get_plugin_config("cluster"));
  f.unified.attach_store(s);
  s->items["plugin.cluster"] = StoreValue::yaml("allocation: {ticket_ttl: 31}");
  EXPECT_EQ(*f.unified.get_plugin_config("Cluster"), Y("allocation: {ticket_ttl: 31, candidate_limit: 3}\nrole: []"));
  f.manager->set_file_section("mix", Y("max_streams: 2"));
  s->items["plugin.mix"] = StoreValue::yaml("enable: true");
  // The registered defaults lie under the file's section as under a stored change.
  EXPECT_EQ(*f.unified.get_plugin_config("mix"), Y("enable: true\nmax_streams: 2"));
  // What is stored stays what was sent.
  EXPECT_EQ(*f.unified.load_plugin_config_from_store("cluster"), Y("allocation: {ticket_ttl: 31}"));
  // A field stored under another of its reader's keys takes the default's place rather than
  // standing beside it; a key no table lists beside the field is no spelling of it.
  f.unified.set_registered_defaults({{"rtmp", Y("chunk_size: 4096\npublish: {max_count: 0, kick_exist: false}")}});
  // Paths are dotted from the plugin's section down, and each lists the spellings its reader takes
  // for that last key. Replacement works on every level: ChunkSize removes chunk_size at the top
  // and MaxCount removes max_count inside `publish`, while kick_exist stays.
  f.unified.set_key_tables({{"rtmp",
                             {{"chunk_size", {"chunk_size", "ChunkSize", "chunksize"}},
                              {"publish.max_count", {"max_count", "MaxCount", "maxcount"}}}}});
  s->items["plugin.rtmp"] = StoreValue::yaml("ChunkSize: 512\npublish: {MaxCount: 3}");
  EXPECT_EQ(*f.unified.get_plugin_config("rtmp"), Y("publish: {kick_exist: false, MaxCount: 3}\nChunkSize: 512"));
  s->items["plugin.rtmp"] = StoreValue::yaml("chunkSize: 512");
  EXPECT_EQ(*f.unified.get_plugin_config("rtmp"),
            Y("chunk_size: 4096\npublish: {max_count: 0, kick_exist: false}\nchunkSize: 512"));
  // The file's section keeps its spelling over the defaults, and a stored one over the file's.
  f.manager->set_file_section("rtmp", Y("chunksize: 1000"));
  // The stored item is taken away to look at the file's section over the defaults by itself. When
  // one is stored again, two replacements follow each other: chunksize first pushes out the
  // default's chunk_size, then ChunkSize pushes out chunksize.
  s->items.erase("plugin.rtmp");
  EXPECT_EQ(*f.unified.get_plugin_config("rtmp"), Y("publish: {max_count: 0, kick_exist: false}\nchunksize: 1000"));
  s->items["plugin.rtmp"] = StoreValue::yaml("ChunkSize: 2000");
  EXPECT_EQ(*f.unified.get_plugin_config("rtmp"), Y("publish: {max_count: 0, kick_exist: false}\nChunkSize: 2000"));
}

TEST(UnifiedConfig, StoreValues) {
  Fixture f;
  auto s = std::make_shared<FakeStore>();
  f.unified.attach_store(s);
  // The number 5.0 is rendered as "5" and parsed again as YAML, which is why the error speaks of
  // an integer and not of a float.
  s->items["plugin.a"] = StoreValue::num(5.0);
  s->items["plugin.b"] = StoreValue::json(R"({"publish":{"max_count":3}})");
  // Stored text that does not parse counts as nothing stored, so the read of "c" falls through to
  // the file's max_count of 4 and reports no error.
  s->items["plugin.c"] = StoreValue::string("a: [");
  f.manager->set_file_section("c", Y("publish: {max_count: 4}"));
  auto a = f.unified.get_plugin_config<CommonConfig>("a");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "YAML parse error: invalid type: integer `5`, expected struct CommonConfig");
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("b").value().publish.max_count, 3u);
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("c").value().publish.max_count, 4u);
  EXPECT_EQ(render_store_value(StoreValue::num(3.0)), "3");
  EXPECT_EQ(render_store_value(StoreValue::num(0.5)), "0.5");
  EXPECT_EQ(render_store_value(StoreValue::boolean_value(true)), "true");
}

TEST(UnifiedConfig, EnvironmentSwitches) {
  Fixture f;
  f.manager->set_file_section("rtmp", Y("publish: {max_count: 2}"));
  // The switch compares the exact text: "FALSE" leaves the plugin on, "false" turns it off.
  f.env->set("RTMP_ENABLE", "FALSE");
  EXPECT_TRUE(f.unified.get_plugin_config<CommonConfig>("rtmp").ok());
  f.env->set("RTMP_ENABLE", "false");
  auto off = f.unified.get_plugin_config<CommonConfig>("rtmp");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().to_string(), "Invalid configuration: Plugin rtmp disabled by environment variable RTMP_ENABLE");
  EXPECT_TRUE(f.unified.get_plugin_config("rtmp"));  // untyped ignores the switch
  // Switched on again, because a typed read would otherwise keep failing before it got to the
  // _CONFIG variable tested next.
  f.env->set("RTMP_ENABLE", "true");
  // _CONFIG replaces defaults and file section; field overrides still apply on top.
  f.env->set("RTMP_CONFIG", "{publish: {max_count: 8, key: k}, public_ip: ''}");
  f.env->set("VX9_RTMP_PUBLIC_IP", "9.9.9.9");
  auto cfg = f.unified.get_plugin_config<CommonConfig>("rtmp");
  ASSERT_TRUE(cfg.ok());
  // The 8 shows that _CONFIG took the place of the file's 2; the empty public_ip it states is then
  // filled by the field override.
  EXPECT_EQ(cfg.value().publish.max_count, 8u);
  EXPECT_EQ(cfg.value().public_ip, "9.9.9.9");
  // _CONFIG that does not parse is ignored.
  f.env->set("RTMP_CONFIG", "[");
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("rtmp").value().publish.max_count, 2u);

  Fixture h;
  h.manager->set_file_section("customer-service", Y("enable: true"));
  // The variable's name is the upper-cased plugin name plus the suffix, and the hyphen is kept
  // instead of becoming an underscore.
  h.env->set("CUSTOMER-SERVICE_ENABLE", "false");
  EXPECT_FALSE(h.unified.get_plugin_config<CommonConfig>("customer-service").ok());

  // Section names and switches are cased with the full Unicode mappings.
  Fixture u;
  // Lower-casing ASCII letters alone would leave the two-byte É as it is, and a section stored as
  // "ÉTÉ" would not be found under "été". The switch below needs the same mapping the other way,
  // from é to É.
  u.manager->set_file_section("\xC3\x89T\xC3\x89", Y("publish: {max_count: 6}"));  // "ÉTÉ"
  EXPECT_EQ(u.unified.get_plugin_config<CommonConfig>("\xC3\xA9t\xC3\xA9").value().publish.max_count, 6u);
  u.env->set("\xC3\x89T\xC3\x89_ENABLE", "false");
  EXPECT_FALSE(u.unified.get_plugin_config<CommonConfig>("\xC3\xA9t\xC3\xA9").ok());
}

TEST(UnifiedConfig, FieldOverrides) {
  Fixture f;
  f.manager->set_file_section("rtmp", Y("publish: {max_count: 1, publish_timeout: 3}"));
  f.env->set("VX9_RTMP_PUBLISH_MAX_COUNT", "10");
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("rtmp").value().publish.max_count, 10u);
  // The variable's text "10" arrives as an unsigned integer, not as a string, so untyped readers
  // see the type the field has.
  EXPECT_EQ(*f.unified.get_plugin_config("rtmp")->find("publish")->find("max_count"), Value::uinteger(10));
  // An override that breaks the conversion drops every override of that call.
  f.env->set("VX9_RTMP_PUBLISH_PUBLISH_TIMEOUT", "soon");
  auto cfg = f.unified.get_plugin_config<CommonConfig>("rtmp");
  ASSERT_TRUE(cfg.ok());
  // The good override goes with the bad one: max_count is back at the file's 1 although "10"
  // converted well before "soon" was set.
  EXPECT_EQ(cfg.value().publish.max_count, 1u);
  EXPECT_EQ(cfg.value().publish.publish_timeout, 3u);
  // Run-time values are used as stored.
  f.unified.set_runtime_config("rtmp", Y("publish: {max_count: 4}"));
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("rtmp").value().publish.max_count, 4u);
}

TEST(UnifiedConfig, NothingConfigured) {
  Fixture f;
  // With no layer at all a typed read succeeds with the built-in values, whereas the untyped and
  // JSON reads answer none, so their callers can tell "not configured" from "configured".
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("x").value(), CommonConfig{});
  EXPECT_FALSE(f.unified.get_plugin_config("x"));
  EXPECT_FALSE(f.unified.get_plugin_config_json("x"));
  EXPECT_FALSE(f.unified.config_document());
  // A null section with a default: typed gives the default, untyped gives null.
  ASSERT_TRUE(f.unified.register_default_config("p", "publish: {max_count: 3}").ok());
  f.manager->set_file_section("p", Value::null());
  EXPECT_EQ(f.unified.get_plugin_config<CommonConfig>("p").value().publish.max_count, 3u);
  EXPECT_EQ(*f.unified.get_plugin_config("p"), Value::null());
}

TEST(UnifiedConfig, UserSystemResolution) {
  Fixture f;
  f.manager->set_file_section("user_system", Y("enabled: false"));
  auto us = f.unified.get_plugin_config<UserSystemConfig>(kUserSystemConfigName);
  ASSERT_TRUE(us.ok());
  EXPECT_FALSE(us.value().enabled);
  // A field the section does not mention has its built-in default, here 5, next to the `enabled`
  // the section sets.
  EXPECT_EQ(us.value().auto_seed_scoped_roles_limit, 5u);
  // A value that does not read takes its default alone; the rest stays as written.
  f.manager->set_file_section("user_system", Y("default_status: active\npassword_verify_enabled: 'true'"));
  auto settled = f.unified.get_plugin_config<UserSystemConfig>("user_system");
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled.value().default_status, "active");
  // The quoted 'true' is a string where a boolean is expected, so the field falls back by itself
  // and the read as a whole still succeeds.
  EXPECT_EQ(settled.value().password_verify_enabled, UserSystemConfig{}.password_verify_enabled);
  f.manager->set_file_section("user_system", Y("default_status: active"));
  f.env->set("VX9_USER_SYSTEM_DEFAULT_STATUS", "disabled");
  EXPECT_EQ(f.unified.get_plugin_config<UserSystemConfig>("user_system").value().default_status, "disabled");
  f.env->set("USER_SYSTEM_ENABLE", "false");
  EXPECT_FALSE(f.unified.get_plugin_config<UserSystemConfig>("user_system").ok());
}

TEST(UnifiedConfig, JsonAnswerAndGlobalAddresses) {
  Fixture f;
  GlobalConfig g;
  g.common.public_ip = "10.0.0.1";
  f.manager->set_global_config(g);
  // An empty public_ip counts as not set and is filled from the global section; "b" names its own
  // address and keeps it. The list in "c" has no place for the key and is answered as it stands.
  f.manager->set_file_section("a", Y("public_ip: ''\nport: 1"));
  f.manager->set_file_section("b", Y("public_ip: 10.0.0.2"));
  f.manager->set_file_section("c", Y("[1, 2]"));
  // A tagged value has no JSON form, so the whole JSON answer is none.
  f.manager->set_file_section("d", Y("x: !t 1"));
  EXPECT_EQ(f.unified.get_plugin_config_json("a")->dump(), R"({"port":1,"public_ip":"10.0.0.1"})");
  EXPECT_EQ((*f.unified.get_plugin_config_json("b"))["public_ip"], "10.0.0.2");
  EXPECT_EQ(f.unified.get_plugin_config_json("c")->dump(), "[1,2]");
  EXPECT_FALSE(f.unified.get_plugin_config_json("d"));
  // Without a global address an absent key stays absent.
  f.manager->set_global_config(GlobalConfig{});
  // Both global addresses are empty now, and an empty address is not written into the answer.
  EXPECT_FALSE(f.unified.get_plugin_config_json("a")->contains("public_ipv6"));
}

TEST(UnifiedConfig, LoaderInterface) {
  Fixture f;
  ConfigLoader& loader = f.unified;
  EXPECT_EQ(loader.type_identity(), std::type_index(typeid(UnifiedConfig)));
  // The any holds a pointer, so the cast has to name UnifiedConfig* and leads back to the very
  // object, not to a copy.
  EXPECT_EQ(std::any_cast<UnifiedConfig*>(loader.as_any()), &f.unified);
  EXPECT_EQ(loader.cors_settings(), (CorsSettings{true, {"*"}}));
  // A default that does not parse is reported and not stored.
  auto bad = loader.register_default_config("x", "a: [");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(f.manager->plugin_default("x"));
}

TEST(UnifiedConfig, LogLinesAndEvents) {
  // Some of the lines looked for below are logged at debug level and would not be captured at a
  // higher one.
  set_log_level(LogLevel::debug);
  testing::LogCapture cap;
  Fixture f;
  std::vector<ConfigChangeEvent> events;
  // The sender runs inside set_runtime_config, so `events` can be checked as soon as that call
  // returns, with no waiting.
  f.unified.set_change_sender([&](const ConfigChangeEvent& e) { events.push_back(e); });
  ASSERT_TRUE(f.unified.register_default_config("Rtmp", "a: 1").ok());
  EXPECT_TRUE(cap.contains("Loaded default config for plugin: Rtmp"));
  (void)f.unified.get_plugin_config<CommonConfig>("rtmp");
  EXPECT_TRUE(cap.contains("Using default config for plugin: rtmp"));
  f.manager->set_file_section("rtmp", Value::null());
  (void)f.unified.get_plugin_config<CommonConfig>("rtmp");
  EXPECT_TRUE(cap.contains("Merged plugin config with defaults for: rtmp"));
  f.unified.set_runtime_config("RTMP", Y("a: 2"));
  // The log line and the event keep the caller's spelling "RTMP", although the value itself is
  // filed under the lower-cased name.
  EXPECT_TRUE(cap.contains("info ostrivel::config::unified: Runtime configuration modified for RTMP"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].plugin, "RTMP");
  EXPECT_EQ(events[0].key, "*");
  EXPECT_EQ(events[0].origin, 0);
  // new_value carries YAML text; it is parsed again so that the value is compared and not its
  // formatting.
  EXPECT_EQ(yaml::parse(events[0].new_value).value(), Y("a: 2"));
  (void)f.unified.get_plugin_config<CommonConfig>("rtmp");
  EXPECT_TRUE(cap.contains("Using runtime modified config for rtmp"));
}

}  // namespace
}  // namespace ostrivel::config

namespace ostrivel::config {
namespace {

// What readers derive from the layers is kept while the generation stays: every way a layer
// changes moves it.
TEST(UnifiedConfigGeneration, EveryLayerChangeMovesIt) {
  Fixture f;
  auto store = std::make_shared<FakeStore>();
  // The steps share one fixture and run in this order: a reload counts just while the store is
  // attached, so attaching comes first. FakeStore starts at generation 0, so the first step proves
  // that attaching moves the number by itself. The global section is set to what it already holds,
  // and that must count as a change too.
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"store attached", [&] { f.unified.attach_store(store); }},
      {"store reloaded", [&] { ++store->reloads; }},
      {"run-time entry", [&] { f.unified.put_runtime_config("hls", Y("enable_auth: true")); }},
      {"run-time change", [&] { f.unified.set_runtime_config("hls", Y("enable_auth: false")); }},
      {"run-time removal", [&] { f.unified.remove_runtime_config("hls"); }},
      {"file section", [&] { f.manager->set_file_section("hls", Y("enable_auth: true")); }},
      {"plugin default", [&] { f.manager->set_plugin_default("hls", Y("enable_auth: false")); }},
      {"global section", [&] { f.manager->set_global_config(f.manager->snapshot_global_config()); }},
      {"document", [&] { ASSERT_TRUE(f.manager->load_document(Y("rtmp:\n  enable_auth: true\n")).ok()); }},
  };
  std::uint64_t last = f.unified.generation();
  for (const auto& step : steps) {
    step.change();
    EXPECT_GT(f.unified.generation(), last) << step.what;
    // Each step is measured against the one before it, so a step that moves nothing is caught even
    // after earlier ones have raised the number.
    last = f.unified.generation();
  }
  (void)f.unified.get_plugin_config("hls");
  EXPECT_EQ(f.unified.generation(), last) << "reading changes nothing";
}

}  // namespace
}  // namespace ostrivel::config
