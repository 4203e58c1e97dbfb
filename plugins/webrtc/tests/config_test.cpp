/*
 * Pins how a JSON section becomes a WebRtcConfig and what a malformed one costs.
 * read_webrtc_config is given a null pointer, sections it accepts and sections it rejects; a
 * rejected section is dropped whole in favour of the defaults and leaves one warning. The rule
 * between the two jitter bounds is tested apart from the reader, by changing a default config and
 * calling check() on it. The last test covers the plugin's metadata and the exported defaults.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/log_capture.hpp"
#include "webrtc/config.hpp"
#include "webrtc/plugin.hpp"

namespace plugin_webrtc {
namespace {

using nlohmann::json;

TEST(WebRtcConfigReading, DefaultsAndAccepted) {
  auto d = read_webrtc_config(nullptr);
  EXPECT_TRUE(d.enable);
  EXPECT_EQ(d.port_range, "udp:9000-9100");
  EXPECT_EQ(d.pli_interval, 2u);
  EXPECT_TRUE(d.enable_cors);
  EXPECT_EQ(d.cors_origins, std::vector<std::string>{"*"});
  EXPECT_EQ(d.network.tcp.listen_addr, "0.0.0.0:1935");
  EXPECT_EQ(d.max_sessions, 2000u);
  EXPECT_EQ(d.max_pending_sessions, 500u);
  EXPECT_EQ(d.max_sessions_per_address, 0u);  // a tenth of each bound
  EXPECT_EQ(d.max_pending_sessions_per_address, 0u);

  // The cast turns the temporary into an lvalue so that its address can be taken. The temporary
  // lives until the end of this statement, so the returned config must not point into it.
  auto only = read_webrtc_config(&static_cast<const json&>(json{{"PortRange", "tcp:1-2"}}));
  EXPECT_EQ(only.port_range, "tcp:1-2");
  EXPECT_TRUE(only.enable_cors);  // absent: the documented default
  // A section that leaves the origins out gives an empty list, while a null section gives "*"
  // above.
  EXPECT_TRUE(only.cors_origins.empty());

  // ENABLE_CORS beside enable_cors neither overrides it nor counts as a duplicate. 4294967295 is
  // the largest 32-bit value and is accepted. The text of port_range is not checked here, so
  // "nonsense" comes through unchanged.
  json full = {{"enable", false},
               {"iceservers", json::array({{{"urls", {"stun:127.0.0.1:3478"}}}})},
               {"pliinterval", 0},
               {"enable_cors", false},
               {"cors_origins", {"https://x"}},
               {"jitterbuffermax", 4294967295ull},
               {"udp", nullptr},
               {"ENABLE_CORS", true},
               {"port_range", "nonsense"},
               {"max_sessions", 10000},
               {"max_pending_sessions", 1},
               {"max_sessions_per_address", 10000},
               {"max_pending_sessions_per_address", 0}};
  auto c = read_webrtc_config(&full);
  EXPECT_FALSE(c.enable);
  ASSERT_EQ(c.ice_servers.size(), 1u);
  EXPECT_EQ(c.ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(c.ice_servers[0].username, "");
  EXPECT_EQ(c.pli_interval, 0u);
  EXPECT_FALSE(c.enable_cors);
  EXPECT_EQ(c.cors_origins, std::vector<std::string>{"https://x"});
  EXPECT_EQ(c.jitter_buffer_max_ms, 4294967295u);
  EXPECT_EQ(c.port_range, "nonsense");
  EXPECT_EQ(c.max_sessions, 10000u);
  EXPECT_EQ(c.max_pending_sessions, 1u);
  EXPECT_EQ(c.max_sessions_per_address, 10000u);
  EXPECT_EQ(c.max_pending_sessions_per_address, 0u);
}

TEST(WebRtcConfigReading, BreachGivesDefaultsWithAWarningNamingTheField) {
  struct Case {
    json section;
    std::string field;
  };
  // Each row pairs a section with the name its warning must contain. 4294967296 is one more than
  // 32 bits hold, 10001 is one past the accepted 10000, and two spellings of port_range in one
  // section clash instead of one winning.
  std::vector<Case> cases = {
      {{{"port_range", "udp:1-2"}, {"portrange", "udp:3-4"}}, "port_range"},
      {{{"pli_interval", 2.5}, {"enable_cors", false}}, "pli_interval"},
      {{{"pli_interval", -1}}, "pli_interval"},
      {{{"jitter_buffer_max_ms", 4294967296ull}}, "jitter_buffer_max_ms"},
      {{{"ice_servers", json::array({{{"urls", "stun:x"}}})}}, "ice_servers.urls"},
      {{{"enable_cors", "yes"}}, "enable_cors"},
      {{{"cors_origins", {1}}}, "cors_origins"},
      {{{"udp", json::object()}}, "listen_addr"},
      {{{"tcp", {{"listen_addr", ":1"}, {"tls", {{"cert", "c"}}}}}}, "key"},
      {{{"max_sessions", 10001}}, "max_sessions"},
      {{{"max_sessions", 0}}, "max_sessions"},
      {{{"max_pending_sessions", -1}}, "max_pending_sessions"},
      {{{"max_pending_sessions", "many"}}, "max_pending_sessions"},
      {{{"max_sessions_per_address", 10001}}, "max_sessions_per_address"},
      {{{"max_pending_sessions_per_address", -3}}, "max_pending_sessions_per_address"},
  };
  for (const auto& c : cases) {
    ostrivel::testing::LogCapture logs;
    auto cfg = read_webrtc_config(&c.section);
    // The pli_interval 2.5 row also carries a valid enable_cors of false. It must still read true,
    // which shows that no field of a rejected section is kept.
    EXPECT_TRUE(cfg.enable_cors) << c.section;
    EXPECT_EQ(cfg.pli_interval, 2u);
    EXPECT_EQ(cfg.port_range, "udp:9000-9100");
    EXPECT_EQ(logs.count("WebRTC configuration rejected"), 1u) << c.section;
    EXPECT_TRUE(logs.contains(c.field)) << c.field;
  }
  // A section that is not an object at all is passed over without the warning.
  ostrivel::testing::LogCapture quiet;
  json not_object = json::array();
  read_webrtc_config(&not_object);
  EXPECT_EQ(quiet.count("WebRTC configuration rejected"), 0u);
}

// The jitter buffer's bounds: a minimum above the maximum is named, with both values.
TEST(WebRtcConfigReading, AJitterRangeAboveItsMaximumIsNamed) {
  struct Case {
    std::uint32_t min, max;
    bool ok;
  };
  // Equal bounds pass. A maximum of 0 does not limit the minimum, so 10 over 0 passes while 50
  // over 10 fails.
  for (const auto& c : std::vector<Case>{{50, 10, false}, {10, 10, true}, {0, 0, true}, {10, 50, true}, {10, 0, true}}) {
    auto cfg = WebRtcConfig::defaults();
    cfg.jitter_buffer_min_ms = c.min;
    cfg.jitter_buffer_max_ms = c.max;
    auto ok = cfg.check();
    EXPECT_EQ(ok.ok(), c.ok) << c.min << "-" << c.max;
    if (!ok) {
      EXPECT_NE(ok.error().find("`jitter_buffer_min_ms`"), std::string::npos) << ok.error();
      // Just the 50 over 10 row gets here, so the number can be fixed; another failing row would
      // need its own value.
      EXPECT_NE(ok.error().find("50"), std::string::npos);
    }
  }
}

TEST(WebRtcPluginShell, MetadataAndDefaultsExport) {
  WebRtcPlugin p;
  EXPECT_EQ(p.name(), "webrtc");
  EXPECT_EQ(p.metadata().version, "1.0.0");
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Created);
  auto j = WebRtcConfig::defaults().to_json();
  EXPECT_TRUE(j["udp"].is_null());
  EXPECT_TRUE(j["tcp"]["tls"].is_null());
  EXPECT_EQ(j["ice_servers"], json::array());
  EXPECT_EQ(j["cors_origins"], json::array({"*"}));
}

}  // namespace
}  // namespace plugin_webrtc
