#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <regex>
#include <set>

#include "base/async/cancellation.hpp"
#include "codec/media_error.hpp"
#include "homekit/plugin.hpp"
#include "yaml/json.hpp"
#include "yaml/value.hpp"

namespace plugin_homekit {
namespace {

template <typename A>
auto run(A a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(HomeKitConfig, ReadsAndRejects) {
  auto c = read_homekit_config(nlohmann::json::parse(
      R"({"enable":true,"devices":[{"name":"door","ip":"127.0.0.1","stream_path":"live/door","pairing_code":"031-45-154"}]})"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->devices.size(), 1u);
  EXPECT_EQ(c->devices[0].port, 4000);
  EXPECT_EQ(c->devices[0].pairing_code, "031-45-154");
  EXPECT_TRUE(c->discovery.enabled);
  EXPECT_EQ(c->discovery.interval, 60u);
  for (const char* bad : {R"({"devices":[{"name":"door","ip":"x"}]})", R"({"devices":[{"name":"d","ip":"x","stream_path":"s","port":70000}]})",
                          R"({"discovery":{"interval":-1}})", R"({"devices":{}})", R"(["a"])"})
    EXPECT_FALSE(read_homekit_config(nlohmann::json::parse(bad))) << bad;
}

TEST(HomeKitPlugin, Lifecycle) {
  HomeKitPlugin p;
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Disabled);
  EXPECT_FALSE(run(p.start(ostrivel::async::CancellationToken{})));  // disabled
  HomeKitConfig c;
  c.enable = true;
  c.devices = {{"door", "acc-1", "127.0.0.1"}, {"gate", std::nullopt, "127.0.0.2"}};
  p.set_config(c);
  ASSERT_TRUE(run(p.init(nullptr, nullptr)));
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Initialized);
  EXPECT_EQ(p.device_count(), 2u);
  EXPECT_TRUE(p.discovery_enabled());
  ASSERT_TRUE(run(p.start(ostrivel::async::CancellationToken{})));
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Running);
  ASSERT_TRUE(run(p.stop()));
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Stopped);
  EXPECT_EQ(p.device_count(), 0u);
  // A repeated accessory id fails init.
  c.devices = {{"a", "same", "127.0.0.1"}, {"b", "same", "127.0.0.1"}};
  p.set_config(c);
  auto r = run(p.init(nullptr, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "internal error: Device already exists: same");
}

TEST(HomeKitPlugin, RandomIdsAreVersion4) {
  std::set<std::string> seen;
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 50; ++i) {
    auto u = random_uuid();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(HomeKitSchema, TwoFieldsAndDefaults) {
  auto s = homekit_config_schema();
  ASSERT_EQ(s.fields.size(), 2u);
  EXPECT_EQ(s.fields[0].name, "enable");
  EXPECT_EQ(s.fields[1].name, "preferred_codec");
  EXPECT_EQ(s.defaults["discovery"]["interval"], 60);
  EXPECT_TRUE(s.defaults["devices"].is_array());
}

}  // namespace
}  // namespace plugin_homekit

// A section as the server hands it over (YAML text, then JSON): the reader's error, or "" when read.
TEST(HomeKitConfig, SectionTextsAndTheReadersErrors) {
  auto read = [](const char* text) -> std::string {
    auto v = ostrivel::yaml::parse(text);
    if (!v) return v.error().message;
    auto c = plugin_homekit::read_homekit_config(*ostrivel::yaml::to_json(*v));
    return c ? "" : c.error();
  };
  const std::pair<const char*, const char*> cases[] = {
      {"devices:\n  - {name: d, ip: x, stream_path: s, ltsk: null}\ndiscovery: {interval: 30}", ""},
      {"discovery:\n  interval: 30\n  interval: 40", "duplicate entry"},
      {"devices:\n  - {name: d, ip: x}", "missing field `stream_path`"},
      {"devices:\n  - {name: d, ip: x, stream_path: s, port: 70000}", "invalid type: integer `70000`, expected u16"},
      {"discovery: null", "invalid type: null, expected struct DiscoveryConfig"},
      {"discovery: {timeout: -1}", "expected u32"},
  };
  for (const auto& [text, want] : cases) {
    const auto got = read(text);
    if (!*want) EXPECT_EQ(got, "") << text;
    else EXPECT_NE(got.find(want), std::string::npos) << text << ": " << got;
  }
}
