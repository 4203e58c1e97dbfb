/*
 * Takes a plugin through init, start and stop and checks its state, registries and SIP servers
 * along the way. The fixture supplies the config section and the io_context on which each awaited
 * call is run to its end. States go from Created through Initialized and Running to Stopped; a
 * refused init stays at Created, and a disabled plugin stays at Initialized. A SIP server that
 * cannot listen does not make start fail: the error is read from `task_failure` instead.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "codec/media_error.hpp"
#include "device/device_manager.hpp"
#include "gb28181/plugin.hpp"
#include "sip/server.hpp"
#include "tests/support.hpp"

using namespace plugin_gb28181;
using nlohmann::json;

namespace {
// The plugin is declared after the io_context and the config, so it is destroyed before them. The
// directory is named by process id, so fixtures in one process share it and must not overlap; each
// removes it when it ends.
struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<gbtest::JsonConfig> cfg = std::make_shared<gbtest::JsonConfig>();
  Gb28181Plugin plugin;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("gb-plugin-" + std::to_string(::getpid()));
  // Set before init, which settles the LAN address of an entry that gives none.
  Fixture() { plugin.set_local_ip_targets({"127.0.0.1:9"}); }
  ~Fixture() { std::filesystem::remove_all(dir); }
  ostrivel::sdk::PluginResult init(json section) {
    // Replaces whatever path the section had, so downloads stay under the temporary directory. A
    // null section, as from `init({})`, becomes an object here.
    section["download_storage_path"] = dir.string();
    cfg->section = std::move(section);
    return gbtest::run(io, plugin.init(nullptr, cfg));
  }
};
}  // namespace

TEST(Gb28181Plugin, InitRefusesBadIdentitiesBeforeBuildingAnything) {
  struct Case {
    json sip;
    const char* error;
  };
  // The domain rows separate length from content: the first has nineteen digits, the next twenty
  // characters ending in a letter. In the last row the first entry is valid and only the second is
  // refused.
  const Case cases[] = {
      {json::array(), "configuration error: At least one SIP configuration is required"},
      {json::parse(R"([{"lan_ip":"192.168.1.300"}])"),
       "configuration error: Invalid LAN IP 192.168.1.300: invalid IPv4 address syntax"},
      {json::parse(R"([{"lan_ip":"0000000127.0.0.1"}])"),
       "configuration error: Invalid LAN IP 0000000127.0.0.1: invalid IPv4 address syntax"},
      {json::parse(R"([{"wan_ip":"x"}])"), "configuration error: Invalid WAN IP x: invalid IPv4 address syntax"},
      {json::parse(R"([{"domain_id":"3402000000200000000"}])"),
       "configuration error: SIP domain ID must be exactly 20 digits, got: 3402000000200000000"},
      {json::parse(R"([{"domain_id":"3402000000200000000a"}])"),
       "configuration error: SIP domain ID must be exactly 20 digits, got: 3402000000200000000a"},
      {json::parse(R"([{"port":0},{"domain_id":"1"}])"),
       "configuration error: SIP domain ID must be exactly 20 digits, got: 1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.init({{"sip", c.sip}});
    ASSERT_FALSE(r) << c.sip.dump();
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(f.plugin.state(), ostrivel::sdk::PluginState::Created);
    // Even the row with a valid first entry must leave no server behind.
    EXPECT_TRUE(f.plugin.sip_servers().empty());
  }
}

TEST(Gb28181Plugin, LifecycleOrderAndRegistries) {
  Fixture f;
  auto early = gbtest::run(f.io, f.plugin.start(ostrivel::async::CancellationToken()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "plugin error: Plugin not initialized");
  // Port 0 lets the system choose, so the two servers cannot collide with each other or with
  // another process.
  ASSERT_TRUE(f.init({{"sip", json::parse(R"([{"port":0},{"port":0,"lan_ip":""}])")}}));
  EXPECT_EQ(f.plugin.sip_servers().size(), 2u);
  // The empty LAN address falls back to the detected one; loopback targets give none.
  EXPECT_EQ(f.plugin.sip_servers()[1]->settings().lan_ip.to_string(), "0.0.0.0");
  EXPECT_TRUE(f.plugin.device_manager() && f.plugin.platform_manager() && f.plugin.download_manager());
  EXPECT_TRUE(std::filesystem::is_directory(f.dir));
  auto again = f.init({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "plugin error: Plugin already initialized");
  ASSERT_TRUE(gbtest::run(f.io, f.plugin.start(ostrivel::async::CancellationToken())));
  EXPECT_EQ(f.plugin.state(), ostrivel::sdk::PluginState::Running);
  // Taken before the stop, so that a holder outside the plugin exists while it shuts down.
  auto devices = f.plugin.device_manager();
  ASSERT_TRUE(gbtest::run(f.io, f.plugin.stop()));
  EXPECT_EQ(f.plugin.state(), ostrivel::sdk::PluginState::Stopped);
  // Stopped is final: a new start is refused, while a second stop succeeds.
  EXPECT_FALSE(gbtest::run(f.io, f.plugin.start(ostrivel::async::CancellationToken())));
  EXPECT_TRUE(gbtest::run(f.io, f.plugin.stop()));
  // Holders other than the plugin keep the registry working.
  EXPECT_TRUE(devices->list_devices().empty());
}

TEST(Gb28181Plugin, DisabledBuildsNothing) {
  Fixture f;
  ASSERT_TRUE(f.init({{"enable", false}}));
  EXPECT_EQ(f.plugin.state(), ostrivel::sdk::PluginState::Initialized);
  // Init and start both succeed when disabled, so callers must expect a null registry even after a
  // successful init.
  EXPECT_FALSE(f.plugin.device_manager());
  EXPECT_TRUE(gbtest::run(f.io, f.plugin.start(ostrivel::async::CancellationToken())));
  EXPECT_EQ(f.plugin.state(), ostrivel::sdk::PluginState::Initialized);
}

// A SIP server whose port another socket holds keeps the whole plugin off: its error line is the
// plugin's status, and the listener the other server had opened is closed before the start
// returns (the port may be bound again at once), whichever transport it was; the plugin still
// stops like any running one.
TEST(Gb28181Plugin, AHeldSipPortKeepsThePluginOffWithEveryListenerClosed) {
  namespace ip = boost::asio::ip;
  for (const char* network : {"tcp", "udp"}) {
    boost::asio::io_context held_io;
    // Stays bound for the whole pass, so the second server, whose entry names no network, finds
    // its port taken.
    ip::udp::socket held(held_io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    const auto port = held.local_endpoint().port();
    std::uint16_t first = 0;
    {
      // Asks the system for a free port; the scope closes the probe again so that the first server
      // can bind that number.
      ip::tcp::acceptor probe(held_io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
      first = probe.local_endpoint().port();
    }
    Fixture f;
    ASSERT_TRUE(f.init({{"sip", json::parse(fmt::format(
                                    R"([{{"port":{},"lan_ip":"127.0.0.1","network":"{}"}},{{"port":{},"lan_ip":"127.0.0.1"}}])",
                                    first, network, port))}}));
    // Start succeeds although one server cannot listen.
    ASSERT_TRUE(gbtest::run(f.io, f.plugin.start(ostrivel::async::CancellationToken())));
    const auto failure = f.plugin.task_failure();
    ASSERT_TRUE(failure) << network;
    // `rfind` from position 0 matches only at the beginning. Servers are numbered from zero, so #1
    // is the second entry; the system's own wording after the prefix is not compared.
    EXPECT_EQ(failure->rfind("GB28181 SIP server #1 error: ", 0), 0u) << *failure;
    // Before anything else runs: the first server's port is free again.
    boost::system::error_code ec;
    if (std::string_view(network) == "tcp") {
      // Opened and bound by hand: the constructor that takes an endpoint would turn on address
      // reuse by default and throw on failure, whereas here the error code is kept for the check
      // below.
      ip::tcp::acceptor again(held_io);
      again.open(ip::tcp::v4(), ec);
      if (!ec) again.bind(ip::tcp::endpoint(ip::address_v4::loopback(), first), ec);
    } else {
      ip::udp::socket again(held_io);
      again.open(ip::udp::v4(), ec);
      if (!ec) again.bind(ip::udp::endpoint(ip::address_v4::loopback(), first), ec);
    }
    EXPECT_FALSE(ec) << network << ": " << ec.message();
    // A context that has run out of work returns at once until it is restarted. The short run lets
    // leftover handlers finish, after which the first server must still have no port.
    f.io.restart();
    f.io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.plugin.sip_servers()[0]->local_port(), 0u) << network;
    EXPECT_EQ(f.plugin.state(), ostrivel::sdk::PluginState::Running);
    ASSERT_TRUE(gbtest::run(f.io, f.plugin.stop()));
    EXPECT_EQ(f.plugin.state(), ostrivel::sdk::PluginState::Stopped);
  }
}
