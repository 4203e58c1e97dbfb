#include "main/listeners.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace ostrivel::main_app {
namespace {

namespace ip = boost::asio::ip;

Listener at(std::string field, Transport t, const char* addr, std::uint16_t first, std::uint16_t last = 0) {
  Listener l;
  l.owner = field.substr(0, field.find('.'));
  l.field = std::move(field);
  l.transport = t;
  l.ip = ip::make_address(addr);
  l.first = first;
  l.last = last ? last : first;
  l.range = last != 0;
  l.bind_words = l.range ? "" : "Failed to bind " + l.owner + " to {addr}: {why}";
  return l;
}

TEST(Listeners, TwoAddressesMeetByTransportPortAndAddress) {
  const auto T = Transport::Tcp;
  const auto U = Transport::Udp;
  struct Case {
    Listener a, b;
    bool meet;
  } cases[] = {
      {at("a.x", T, "127.0.0.1", 8080), at("b.x", T, "127.0.0.1", 8080), true},
      {at("a.x", T, "0.0.0.0", 8080), at("b.x", T, "127.0.0.1", 8080), true},
      {at("a.x", T, "127.0.0.2", 8080), at("b.x", T, "127.0.0.1", 8080), false},
      // One port, two transports: both open.
      {at("a.x", T, "127.0.0.1", 6000), at("b.x", U, "127.0.0.1", 6000), false},
      // A dual-stack [::] takes the IPv4 addresses too; ::1 is not 127.0.0.1.
      {at("a.x", T, "::", 1935), at("b.x", T, "0.0.0.0", 1935), true},
      {at("a.x", T, "::", 1935), at("b.x", T, "127.0.0.1", 1935), true},
      {at("a.x", T, "::1", 1935), at("b.x", T, "127.0.0.1", 1935), false},
      {at("a.x", T, "::ffff:127.0.0.1", 1935), at("b.x", T, "127.0.0.1", 1935), true},
      // Port 0 is a new port for each.
      {at("a.x", T, "127.0.0.1", 0), at("b.x", T, "127.0.0.1", 0), false},
      // A range that holds another listener's port, and two ranges that overlap.
      {at("a.x", U, "0.0.0.0", 10000, 20000), at("b.x", U, "127.0.0.1", 15000), true},
      {at("a.x", U, "0.0.0.0", 10000, 20000), at("b.x", U, "127.0.0.1", 20001), false},
      {at("a.x", U, "0.0.0.0", 10000, 20000), at("b.x", U, "0.0.0.0", 20000, 30000), true},
      {at("a.x", U, "0.0.0.0", 10000, 20000), at("b.x", T, "0.0.0.0", 15000, 16000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listeners_meet(c.a, c.b), c.meet) << c.a.address_text() << " / " << c.b.address_text();
    EXPECT_EQ(listeners_meet(c.b, c.a), c.meet) << c.b.address_text() << " / " << c.a.address_text();
  }
}

GatheredListeners of(std::vector<Listener> l, std::vector<ListenerFault> f = {}) {
  return GatheredListeners{std::move(l), std::move(f)};
}

TEST(Listeners, AChangeIsJudgedByWhatItBringsNotByWhatWasThere) {
  const auto T = Transport::Tcp;
  const auto U = Transport::Udp;
  const Listener http = at("global.http.listen_addr", T, "127.0.0.1", 8080);
  const Listener rtmp = at("rtmp.tcp.listen_addr", T, "127.0.0.1", 1935);
  const Listener moved = at("rtmp.tcp.listen_addr", T, "127.0.0.1", 8080);
  const Listener rtsp_range = at("rtsp.udp_port_min-udp_port_max", U, "0.0.0.0", 10000, 20000);
  const Listener gb_range = at("gb28181.rtp_port_min-rtp_port_max", U, "0.0.0.0", 10000, 20000);
  const auto none = [](const Listener&) -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    const char* what;
    GatheredListeners next, before;
    std::optional<std::string> refused;  // a text the refusal holds
  } cases[] = {
      {"onto HTTP's address", of({http, moved}), of({http, rtmp}), "`rtmp.tcp.listen_addr` (TCP 127.0.0.1:8080) and `global.http.listen_addr`"},
      {"unchanged", of({http, rtmp}), of({http, rtmp}), std::nullopt},
      {"a clash the configuration had", of({http, moved, rtsp_range}), of({http, moved}), std::nullopt},
      {"overlapping ranges that were there", of({rtsp_range, gb_range}), of({rtsp_range, gb_range}), std::nullopt},
      {"a range moved onto another", of({at("rtsp.udp_port_min-udp_port_max", U, "0.0.0.0", 30000, 31000), at("gb28181.rtp_port_min-rtp_port_max", U, "0.0.0.0", 30500, 40000)}),
       of({at("rtsp.udp_port_min-udp_port_max", U, "0.0.0.0", 30000, 31000), at("gb28181.rtp_port_min-rtp_port_max", U, "0.0.0.0", 50000, 60000)}),
       "`gb28181.rtp_port_min-rtp_port_max`"},
      {"a plugin switched off leaves", of({http}), of({http, rtmp}), std::nullopt},
      {"an address that does not read", of({rtmp}, {{"global.http.listen_addr", "Failed to bind HTTP server to x: bad"}}), of({http, rtmp}),
       "Failed to bind HTTP server to x: bad"},
      {"a fault that was there", of({rtmp}, {{"global.http.listen_addr", "bad"}}), of({rtmp}, {{"global.http.listen_addr", "bad"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = judge_listeners(c.next, c.before, {}, "rtmp", none);
    ASSERT_EQ(r.has_value(), c.refused.has_value()) << c.what << ": " << r.value_or("none");
    if (r) {
      EXPECT_NE(r->find(*c.refused), std::string::npos) << c.what << ": " << *r;
    }
  }
}

// The start's judgement is the saves' first new clash, told with each address's layer.
TEST(Listeners, TheStartNamesBothFieldsOfAClashWithTheirLayers) {
  const auto T = Transport::Tcp;
  const Listener http = at("global.http.listen_addr", T, "127.0.0.1", 8080);
  const Listener rtmp = at("rtmp.tcp.listen_addr", T, "127.0.0.1", 1935);
  const Listener rtsp = at("rtsp.tcp.listen_addr", T, "127.0.0.1", 1935);
  EXPECT_FALSE(first_new_clash(of({http, rtmp}), {}));
  auto clash = first_new_clash(of({http, rtmp, rtsp}), {});
  ASSERT_TRUE(clash);
  const auto layer = [](const Listener& l) { return l.owner == "rtsp" ? std::string("database") : std::string("file"); };
  EXPECT_EQ(clash_words(clash->first, clash->second, layer),
            "`rtmp.tcp.listen_addr` (file, TCP 127.0.0.1:1935) and `rtsp.tcp.listen_addr` (database, TCP 127.0.0.1:1935) "
            "take one address");
  // The section saved is named first, as in the saves' refusal.
  clash = first_new_clash(of({http, rtmp, rtsp}), {}, "rtsp");
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->first.field, "rtsp.tcp.listen_addr");
  // A clash the configuration had is no new one.
  EXPECT_FALSE(first_new_clash(of({http, rtmp, rtsp}), of({rtmp, rtsp})));
}

// A listener whose failure the start survives is warned of, not refused: only when its address is
// new to the change, not this server's and cannot be bound.
TEST(Listeners, AHeldAddressTheStartSurvivesIsAWarning) {
  Listener wt = at("webtransport.listen_addr", Transport::Udp, "0.0.0.0", 4433);
  wt.start_survives = true;
  wt.door = "WebTransport";
  Listener other = wt;
  other.first = other.last = 4434;
  const auto held = [](const Listener&) -> std::optional<std::string> { return std::string("Address already in use"); };
  const auto free = [](const Listener&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_FALSE(judge_listeners(of({wt}), of({other}), {}, "webtransport", held));
  EXPECT_EQ(listener_warnings(of({wt}), of({other}), {}, held),
            std::vector<std::string>{"WebTransport's 0.0.0.0:4433 is held by another program: it will stay off"});
  EXPECT_TRUE(listener_warnings(of({wt}), of({wt}), {}, held).empty());     // unchanged
  EXPECT_TRUE(listener_warnings(of({wt}), of({other}), {wt}, held).empty());  // this server's
  EXPECT_TRUE(listener_warnings(of({wt}), of({other}), {}, free).empty());
}

TEST(Listeners, OnlyAChangedAddressThisServerDoesNotHoldIsTried) {
  const auto T = Transport::Tcp;
  const Listener rtmp = at("rtmp.tcp.listen_addr", T, "127.0.0.1", 1935);
  const Listener moved = at("rtmp.tcp.listen_addr", T, "127.0.0.1", 40001);
  std::vector<std::string> tried;
  auto busy = [&tried](const Listener& l) -> std::optional<std::string> {
    tried.push_back(l.address_text());
    return std::string("Address already in use");
  };
  EXPECT_FALSE(judge_listeners(of({rtmp}), of({rtmp}), {}, "rtmp", busy));
  EXPECT_TRUE(tried.empty());
  EXPECT_EQ(judge_listeners(of({moved}), of({rtmp}), {}, "rtmp", busy),
            std::optional<std::string>("Failed to bind rtmp to 127.0.0.1:40001: Address already in use"));
  tried.clear();
  // Held by this server now (whichever of its listeners): free at the next start, not tried.
  EXPECT_FALSE(judge_listeners(of({moved}), of({rtmp}), {at("rtsp.tcp.listen_addr", T, "0.0.0.0", 40001)}, "rtmp", busy));
  EXPECT_TRUE(tried.empty());
}

TEST(Listeners, TryBindMeetsAPortTakenWithItsOwnTransport) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  EXPECT_EQ(try_bind(at("rtmp.tcp.listen_addr", Transport::Tcp, "127.0.0.1", port)),
            std::optional<std::string>("Address already in use"));
  // The same port over UDP is free, and the trial leaves it free.
  EXPECT_FALSE(try_bind(at("srt.listen_addr", Transport::Udp, "127.0.0.1", port)));
  EXPECT_FALSE(try_bind(at("srt.listen_addr", Transport::Udp, "127.0.0.1", port)));
  EXPECT_TRUE(try_bind(at("rtmp.tcp.listen_addr", Transport::Tcp, "192.0.2.1", port)).has_value());
  ::close(fd);
}

TEST(Listeners, TheGlobalSectionGivesHttpAndGrpcAsTheStartReadsThem) {
  StartReading r;
  r.global.common.http.listen_addr = "127.0.0.1:8080";
  r.global.common.tcp.listen_addr = ":50052";
  auto g = gather_listeners(r);
  ASSERT_EQ(g.listeners.size(), 2u);
  EXPECT_EQ(g.listeners[0].address_text(), "127.0.0.1:8080");
  EXPECT_EQ(g.listeners[1].address_text(), "0.0.0.0:50052");
  r.global.common.http.listen_addr = "not-an-address";
  g = gather_listeners(r);
  ASSERT_EQ(g.faults.size(), 1u);
  EXPECT_EQ(g.faults[0].text.rfind("Failed to bind HTTP server to not-an-address: ", 0), 0u) << g.faults[0].text;
  // A name is read as HTTP reads one; one that does not read opens nothing, never a default.
  r.global.common.http.listen_addr = "127.0.0.1:8080";
  r.global.common.tcp.listen_addr = "localhost:9000";
  g = gather_listeners(r);
  EXPECT_TRUE(g.faults.empty());
  ASSERT_EQ(g.listeners.size(), 2u);
  EXPECT_EQ(g.listeners[1].address_text(), "127.0.0.1:9000");
  r.global.common.tcp.listen_addr = "9000";
  g = gather_listeners(r);
  ASSERT_EQ(g.faults.size(), 1u);
  EXPECT_EQ(g.listeners.size(), 1u);
  EXPECT_NE(g.faults[0].text.find("`tcp.listen_addr` in section 'global'"), std::string::npos) << g.faults[0].text;
}

TEST(Listeners, EachPluginIsReadAsItReadsItsSection) {
  std::map<std::string, nlohmann::json> sections{
      {"rtmp", {{"tcp", {{"listen_addr", "127.0.0.1:1936"}}}}},
      {"rtsp", {{"tcp", {{"listen_addr", ":554"}}}, {"udp_port_min", 30000}, {"udp_port_max", 30010}}},
      {"srt", {{"listen_addr", ":6001"}}},
      {"webtransport", {{"enable", false}}},
      {"gb28181", {{"sip", nlohmann::json::array({{{"lan_ip", "127.0.0.1"}, {"port", 5061}, {"network", "tcp"}}})}}},
      {"onvif", {{"server", {{"enable", true}}}}},
  };
  StartReading r;
  r.global.common.http.listen_addr = "127.0.0.1:8080";
  r.section = [&sections](const std::string& name) -> std::optional<nlohmann::json> {
    auto it = sections.find(name);
    if (it == sections.end()) return std::nullopt;
    return it->second;
  };
  std::map<std::string, std::string> seen;
  for (const auto& l : gather_listeners(r).listeners)
    seen[l.field + (l.transport == Transport::Tcp ? "/tcp" : "/udp")] = l.address_text();
  const std::map<std::string, std::string> expected{
      {"global.http.listen_addr/tcp", "127.0.0.1:8080"},
      {"rtmp.tcp.listen_addr/tcp", "127.0.0.1:1936"},
      // The standard RTSP port moves to 8554, as the plugin moves it.
      {"rtsp.tcp.listen_addr/tcp", "0.0.0.0:8554"},
      {"rtsp.udp_port_min-udp_port_max/udp", "0.0.0.0:30000-30010"},
      {"srt.listen_addr/udp", "0.0.0.0:6001"},
      {"gb28181.sip[0].port/tcp", "127.0.0.1:5061"},
      {"gb28181.rtp_port_min-rtp_port_max/udp", "0.0.0.0:10000-20000"},
      {"gb28181.rtp_port_min-rtp_port_max/tcp", "0.0.0.0:10000-20000"},
      {"onvif.server.discovery_enabled/udp", "0.0.0.0:3702"},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace ostrivel::main_app
