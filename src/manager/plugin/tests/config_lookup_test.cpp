/*
 * These tests pin down how a plugin's configuration section is read and acted on. Documents are
 * parsed from inline YAML and either passed straight to a lookup or placed in a ConfigManager as a
 * file section, from which UnifiedConfig and the dispatcher take the effective values. The
 * dispatcher tests register a recording handler, so both the configuration delivered and the log
 * line written for the answer can be checked. The rest cover the enable switch and the global
 * defaults.
 */
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "config/global.hpp"
#include "config/manager.hpp"
#include "config/unified.hpp"
#include "manager/plugin/config_lookup.hpp"

namespace ostrivel::manager::plugin {
namespace {

namespace yaml = ::ostrivel::yaml;

// A parse failure is recorded with the document's text, and a default value is returned so the
// test goes on instead of reading a missing result.
yaml::Value parse(const char* text) {
  auto r = yaml::parse(text);
  EXPECT_TRUE(r) << text;
  return r ? std::move(r).value() : yaml::Value();
}

// The first case has an address both inside tcp and at the top level, and the nested ':1935' wins
// over ':1'. A tcp that is a plain string, a sequence at the root and a numeric address each give
// no address rather than an error.
TEST(PluginListenAddr, KeyOrder) {
  struct Case {
    const char* doc;
    std::optional<std::string> addr;
  };
  const Case cases[] = {
      {"tcp:\n  listenaddr: ':1935'\nlistenaddr: ':1'\n", ":1935"},
      {"tcp:\n  listen_addr: ':1935'\n", std::nullopt},  // underscore inside tcp is not read
      {"tcp:\n  listenaddr: ''\nlistenaddr: ':2'\n", ":2"},
      {"listenaddr: ''\nlisten_addr: ':3'\n", ":3"},
      {"listen_addr: ':4'\n", ":4"},
      {"tcp: !t\n  listenaddr: !s ':5'\n", ":5"},  // tags are looked through
      {"tcp: ':6'\n", std::nullopt},
      {"- a\n", std::nullopt},
      {"listenaddr: 7\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listen_addr_of(parse(c.doc)), c.addr) << c.doc;
}

// The same lookup by plugin name through the merged configuration; a name with no section gives
// nullopt.
TEST(PluginListenAddr, FromTheEffectiveConfiguration) {
  auto mgr = std::make_shared<config::ConfigManager>();
  mgr->set_file_section("fwlookup_a", parse("tcp:\n  listenaddr: '127.0.0.1:1999'\n"));
  config::UnifiedConfig unified(mgr);
  EXPECT_EQ(plugin_listen_addr(unified, "fwlookup_a"), "127.0.0.1:1999");
  EXPECT_EQ(plugin_listen_addr(unified, "fwlookup_missing"), std::nullopt);
}

// Registering a name again replaces its document without adding a second name: chunk_size reads 2,
// and names() still has one element.
TEST(StructDefaultsLayer, SecondRegistrationWins) {
  StructDefaults d;
  EXPECT_FALSE(d.get("rtmp"));
  d.register_struct_default("rtmp", parse("chunk_size: 1\n"));
  d.register_struct_default("rtmp", parse("chunk_size: 2\n"));
  auto v = d.get("rtmp");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("chunk_size")->as_int(), 2);
  EXPECT_EQ(d.names().size(), 1u);
}

// Answers each apply with the result fixed at construction and keeps a copy of the configuration
// it was given, so a test can inspect it after the dispatch has returned.
class RecordingHandler : public PluginConfigHandler {
 public:
  explicit RecordingHandler(Result<ConfigApplyStatus, std::string> answer) : answer_(std::move(answer)) {}
  Result<ConfigApplyStatus, std::string> apply(const yaml::Value& config) override {
    seen.push_back(config);
    return answer_;
  }
  std::vector<yaml::Value> seen;

 private:
  Result<ConfigApplyStatus, std::string> answer_;
};

// The three statuses and the error each have their own log line, and in all four cases the handler
// is called once with the section's level of 3.
TEST(ConfigChangeDispatch, AppliesThroughThePluginHandler) {
  auto mgr = std::make_shared<config::ConfigManager>();
  mgr->set_file_section("fwdispatch_a", parse("level: 3\n"));
  auto unified = std::make_shared<config::UnifiedConfig>(mgr);
  ConfigChangeDispatcher d(unified);
  EXPECT_EQ(d.handler("fwdispatch_a"), nullptr);
  d.apply_change({"fwdispatch_a"});  // no handler: skipped

  struct Case {
    Result<ConfigApplyStatus, std::string> answer;
    const char* line;
  };
  Case cases[] = {{ConfigApplyStatus::Applied, "Config change applied successfully"},
                  {ConfigApplyStatus::PartiallyApplied, "Config change partially applied"},
                  {ConfigApplyStatus::RequiresRestart, "Config change requires restart"},
                  {Err{std::string("bad level")}, "Failed to apply config change"}};
  for (auto& c : cases) {
    testing::LogCapture cap;
    // A new handler is registered under the same name each round, so a count of exactly one call
    // also shows that the latest registration replaced the one before it.
    auto h = std::make_shared<RecordingHandler>(c.answer);
    d.register_handler("fwdispatch_a", h);
    d.apply_change({"fwdispatch_a"});
    ASSERT_EQ(h->seen.size(), 1u);
    EXPECT_EQ(h->seen[0].find("level")->as_int(), 3);
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
  }

  // A handler is registered here but its plugin has no section, so the dispatcher logs the failed
  // lookup and never calls the handler.
  testing::LogCapture cap;
  auto h = std::make_shared<RecordingHandler>(ConfigApplyStatus::Applied);
  d.register_handler("fwdispatch_none", h);
  d.apply_change({"fwdispatch_none"});
  EXPECT_TRUE(h->seen.empty());
  EXPECT_TRUE(cap.contains("Failed to get config for plugin: fwdispatch_none"));
}

// Runs with disable_all off and on to show that it decides only for a plugin without a section;
// the four plugins that have one get the same answer in both rounds.
TEST(PluginEnabledSwitch, SectionAndDisableAll) {
  for (bool disable_all : {false, true}) {
    auto mgr = std::make_shared<config::ConfigManager>();
    auto g = config::default_global_config();
    g.disable_all = disable_all;
    mgr->set_global_config(g);
    mgr->set_file_section("quoted", parse("enable: 'false'\n"));
    mgr->set_file_section("off", parse("enable: false\n"));
    mgr->set_file_section("tagged", parse("enable: !b false\n"));
    mgr->set_file_section("bare", parse("port: 1\n"));
    // The quoted 'false' is a string, not a boolean, so it does not switch the plugin off.
    EXPECT_TRUE(mgr->is_plugin_enabled("quoted"));
    EXPECT_FALSE(mgr->is_plugin_enabled("off"));
    // The tag is looked through, so this counts as the boolean false.
    EXPECT_FALSE(mgr->is_plugin_enabled("tagged"));
    // A section without an enable key leaves the plugin on, even under disable_all.
    EXPECT_TRUE(mgr->is_plugin_enabled("bare"));
    EXPECT_EQ(mgr->is_plugin_enabled("nosection"), !disable_all);
  }
}

// Changing one returned value must not show in another, so callers may edit their copy freely.
TEST(DefaultGlobalConfig, FreshIndependentValues) {
  auto a = config::default_global_config();
  auto b = config::default_global_config();
  EXPECT_EQ(a, b);
  a.admin.username = "root";
  EXPECT_EQ(b.admin.username, "admin");
  EXPECT_EQ(b.admin.password, "");
  EXPECT_FALSE(b.admin.enable_login);
  EXPECT_EQ(b.db.dsn, "sqlite:vx9.db?mode=rwc");
  EXPECT_EQ(b.db.max_idle_conns, 25u);
  EXPECT_EQ(b.db.max_open_conns, 100u);
  EXPECT_EQ(b.db.conn_max_lifetime, 300u);
  EXPECT_EQ(b.pulse_interval, 5u);
  EXPECT_FALSE(b.disable_all);
  EXPECT_FALSE(b.armed);
  EXPECT_EQ(b.fatal_dir, "");
}

// A partial section overrides just what it names: pulse_interval becomes 9 instead of the default
// 5, while the database and admin fields keep their defaults.
TEST(DefaultGlobalConfig, SectionFillsMissingFields) {
  auto g = config::GlobalConfig::deserialize(parse("pulse_interval: 9\n"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->pulse_interval, 9u);
  EXPECT_EQ(g->db.dsn, "sqlite:vx9.db?mode=rwc");
  EXPECT_EQ(g->admin.username, "admin");
}

}  // namespace
}  // namespace ostrivel::manager::plugin
