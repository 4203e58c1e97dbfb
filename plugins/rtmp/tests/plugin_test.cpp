/*
 * Table-driven checks of how the RTMP plugin turns names, addresses, URLs and JSON into the values
 * it works with. Publish names go through split_stream_name, and their queries on to the log mask.
 * Server settings are read strictly, so bad JSON fails, whereas the puller's options fall back to
 * defaults. Rows pair an input with its expected parts, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rtmp/client.hpp"
#include "rtmp/factory.hpp"
#include "rtmp/plugin.hpp"
#include "rtmp/session.hpp"
#include "sdk/testing/secret_urls.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_rtmp {
namespace {

TEST(RtmpNames, StreamNameSplitting) {
  struct Case {
    std::string app;
    std::vector<AmfValue> args;
    std::string name, query, path;
  };
  // A missing or non-string first argument gives the name "stream", but a present empty string
  // stays empty, hence "live/". An empty app also drops the slash, giving "stream" rather than
  // "/stream".
  std::vector<Case> cases = {
      {"live", {AmfValue("cam1?a=1")}, "cam1", "a=1", "live/cam1"},
      {"live", {}, "stream", "", "live/stream"},
      {"", {}, "stream", "", "stream"},
      {"live", {AmfValue("")}, "", "", "live/"},
      {"live", {AmfValue(3.0)}, "stream", "", "live/stream"},
  };
  for (const auto& c : cases) {
    RtmpCommand cmd;
    cmd.arguments = c.args;
    auto s = split_stream_name(c.app, cmd);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.query, c.query);
    EXPECT_EQ(s.path, c.path);
  }
}

// The arguments of a publish or play name are logged through the masking helper: the query as the
// session splits it off shows none of the table's secrets.
TEST(RtmpNames, LoggedArgumentsHideSecrets) {
  for (const auto& f : ostrivel::sdk::testing::kSecretUrls) {
    const auto q = f.url.find('?');
    if (q == std::string_view::npos) continue;
    RtmpCommand cmd;
    // substr(q) keeps the '?', which split_stream_name needs to tell the name from the query.
    cmd.arguments = {AmfValue("cam1" + std::string(f.url.substr(q)))};
    const auto s = split_stream_name("live", cmd);
    EXPECT_EQ(s.path, "live/cam1");
    const std::string logged = ostrivel::sdk::mask_query_arguments(s.query);
    // The + 1 drops the '?', since s.query comes without it.
    EXPECT_EQ(logged, f.masked.substr(f.masked.find('?') + 1)) << f.url;
    EXPECT_EQ(logged.find(f.secret), std::string::npos) << logged;
  }
}

TEST(RtmpConfig, ListenAddressesAndStrictReading) {
  struct Addr {
    std::string text;
    bool ok;
    std::string addr;
    uint16_t port;
  };
  for (const auto& c : std::vector<Addr>{{":1935", true, "0.0.0.0", 1935},
                                         {"0.0.0.0:1935", true, "0.0.0.0", 1935},
                                         {"[::]:1935", true, "::", 1935},
                                         {"127.0.0.1:0", true, "127.0.0.1", 0},
                                         {"localhost:1935", true, "127.0.0.1", 1935},
                                         {"1935", false, "", 0},
                                         {"", false, "", 0},
                                         {":abc", false, "", 0}}) {
    auto ep = parse_rtmp_listen_addr(c.text);
    EXPECT_EQ(static_cast<bool>(ep), c.ok) << c.text;
    if (ep) {
      EXPECT_EQ(ep->address().to_string(), c.addr);
      EXPECT_EQ(ep->port(), c.port);
    }
  }
  using nlohmann::json;
  EXPECT_EQ(RtmpPluginConfig::from_json(json{{"chunk_size", 8192}})->chunk_size, 8192u);
  // Among the refused values, 4294967296 is 2^32, one more than a uint32_t holds; a fraction or a
  // number in quotes fails too.
  for (const auto& bad : {json{{"chunk_size", 8192}, {"ChunkSize", 2048}}, json{{"chunk_size", -1}},
                          json{{"chunk_size", 4096.5}}, json{{"chunk_size", 4294967296ll}}, json{{"chunk_size", "4096"}},
                          json{{"tcp", json::object()}}, json{{"enable", 1}}}) {
    EXPECT_FALSE(RtmpPluginConfig::from_json(bad).ok()) << bad.dump();
  }
  auto d = RtmpPluginConfig::defaults();
  EXPECT_EQ(d.chunk_size, 4096u);
  EXPECT_EQ(d.network.tcp.listen_addr, ":1935");
}

TEST(RtmpPull, UrlsOptionsAndSupport) {
  struct Case {
    std::string url;
    std::string app, stream;
    uint16_t port;
  };
  // The first path segment is the app and the rest, slashes included, is the stream:
  // "/live/cam1/hd" gives "live" and "cam1/hd". A trailing slash means an empty stream, while no
  // second segment at all means "stream".
  for (const auto& c : std::vector<Case>{{"rtmp://h/live/cam1", "live", "cam1", 1935},
                                         {"rtmp://h:1940/live/cam1/hd", "live", "cam1/hd", 1940},
                                         {"rtmp://h/live", "live", "stream", 1935},
                                         {"rtmp://h/live/", "live", "", 1935},
                                         {"rtmp://h//live/x", "live", "x", 1935},
                                         {"rtmp://h", "live", "stream", 1935},
                                         {"rtmp://h/live/s?token=1", "live", "s", 1935}}) {
    auto u = parse_rtmp_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(u->app, c.app) << c.url;
    EXPECT_EQ(u->stream, c.stream) << c.url;
    EXPECT_EQ(u->port, c.port);
  }
  EXPECT_TRUE(parse_rtmp_url("rtmps://h/a/b")->tls);
  EXPECT_EQ(parse_rtmp_url("http://h/a").error().to_string(), "Protocol error: Invalid scheme: http, expected rtmp or rtmps");
  // address() puts the IPv6 brackets back, keeping the port's colon distinct from those of the
  // host.
  EXPECT_EQ(parse_rtmp_url("rtmp://[::1]:99/a/b")->address(), "[::1]:99");

  using nlohmann::json;
  auto o = read_puller_options(json{{"timeout_ms", 2500}, {"chunk_size", 60000}});
  EXPECT_EQ(o.timeout.count(), 2500);
  EXPECT_EQ(o.chunk_size, 60000u);
  // A negative or fractional timeout yields the default of 10000 ms instead of an error.
  EXPECT_EQ(read_puller_options(json{{"timeout_ms", -1}}).timeout.count(), 10000);
  EXPECT_EQ(read_puller_options(json{{"timeout_ms", 1.5}}).timeout.count(), 10000);
  EXPECT_EQ(read_puller_options(json::array()).chunk_size, 4096u);
  // 4294967297 is 2^32 + 1, so its low 32 bits leave 1.
  EXPECT_EQ(read_puller_options(json{{"chunk_size", 4294967297ull}}).chunk_size, 1u);

  RtmpPullerFactory f;
  EXPECT_TRUE(f.supports("rtmp://x"));
  EXPECT_TRUE(f.supports("rtmps://x"));
  // The scheme is matched case-sensitively and with both slashes.
  EXPECT_FALSE(f.supports("RTMP://x"));
  EXPECT_FALSE(f.supports("rtmp:/x"));
  EXPECT_FALSE(f.supports("rtmpt://x"));
}

}  // namespace
}  // namespace plugin_rtmp
