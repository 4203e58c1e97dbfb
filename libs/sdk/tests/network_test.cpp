#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "sdk/network/bind.hpp"
#include "sdk/network/config.hpp"

namespace ostrivel::sdk::network {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
using asio::ip::tcp;

TEST(NetworkConfig, Defaults) {
  auto r = network_config_from_json(json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tcp.listen_addr, "0.0.0.0:1935");
  EXPECT_FALSE(r->tcp.tls);
  EXPECT_FALSE(r->udp);
  EXPECT_EQ(r->public_ip, "");
}

TEST(NetworkConfig, Reads) {
  auto r = network_config_from_json(json::parse(R"({
      "public_ip": "1.2.3.4", "PublicIP": "9.9.9.9", "other": 5,
      "tcp": {"listen_addr": ":1936", "tls": {"cert": "c.pem", "key": "k.pem"}},
      "udp": {"listen_addr": ":6000"}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->public_ip, "1.2.3.4");
  EXPECT_EQ(r->tcp.listen_addr, ":1936");
  ASSERT_TRUE(r->tcp.tls);
  EXPECT_EQ(r->tcp.tls->key, "k.pem");
  ASSERT_TRUE(r->udp);
  EXPECT_EQ(r->udp->listen_addr, ":6000");
}

TEST(NetworkConfig, Errors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {R"({"tcp": {"tls": {"cert": "c", "key": "k"}}})", "missing field `listen_addr`"},
      {R"({"tcp": {"listen_addr": ":1", "tls": {"cert": "c"}}})", "missing field `key`"},
      {R"({"udp": {}})", "missing field `listen_addr`"},
      {R"({"public_ip": 5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = network_config_from_json(json::parse(c.doc));
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Each nested record may be written as an array of its fields in declaration order.
TEST(NetworkConfig, ArrayFormOfTheNestedRecords) {
  struct Case {
    const char* doc;
    const char* tcp;
    const char* tls_key;  // nullptr: no TLS
    const char* udp;      // nullptr: no UDP listener
  };
  const Case cases[] = {
      {R"({"tcp": [":1936"]})", ":1936", nullptr, nullptr},
      {R"({"tcp": [":1936", null]})", ":1936", nullptr, nullptr},
      {R"({"tcp": [":1936", ["c.pem", "k.pem"]]})", ":1936", "k.pem", nullptr},
      {R"({"tcp": [":1936", {"cert": "c.pem", "key": "k2.pem"}]})", ":1936", "k2.pem", nullptr},
      {R"({"tcp": {"listen_addr": ":7", "tls": ["c", "k3"]}, "udp": [":6001"]})", ":7", "k3", ":6001"},
  };
  for (const auto& c : cases) {
    auto r = network_config_from_json(json::parse(c.doc));
    ASSERT_TRUE(r) << c.doc << ": " << r.error();
    EXPECT_EQ(r->tcp.listen_addr, c.tcp) << c.doc;
    ASSERT_EQ(r->tcp.tls.has_value(), c.tls_key != nullptr) << c.doc;
    if (c.tls_key) {
      EXPECT_EQ(r->tcp.tls->key, c.tls_key) << c.doc;
    }
    ASSERT_EQ(r->udp.has_value(), c.udp != nullptr) << c.doc;
    if (c.udp) {
      EXPECT_EQ(r->udp->listen_addr, c.udp) << c.doc;
    }
  }
  const Case refused[] = {
      {R"({"tcp": []})", "invalid length 0, expected struct TcpConfig with 2 elements", nullptr, nullptr},
      {R"({"tcp": [":1", null, 3]})", "invalid length 3, expected struct TcpConfig with 2 elements", nullptr, nullptr},
      {R"({"tcp": [5]})", "invalid type: integer `5`, expected a string", nullptr, nullptr},
      {R"({"tcp": [":1", ["c"]]})", "invalid length 1, expected struct TlsConfig with 2 elements", nullptr, nullptr},
      {R"({"udp": [":1", ":2"]})", "invalid length 2, expected struct UdpConfig with 1 element", nullptr, nullptr},
  };
  for (const auto& c : refused) {
    auto r = network_config_from_json(json::parse(c.doc));
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.tcp) << c.doc;
  }
}

TEST(NetworkConfig, WrittenInOrderWithNulls) {
  PluginNetworkConfig net;
  json obj = json::object();
  network_config_to_json(net, obj);
  EXPECT_EQ(obj.dump(),
            R"({"public_ip":"","public_ipv6":"","tcp":{"listen_addr":"0.0.0.0:1935","tls":null},"udp":null})");
  auto back = network_config_from_json(obj);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, net);
}

TEST(ListenAddr, Parses) {
  struct Case {
    const char* text;
    const char* endpoint;  // nullptr: error
  };
  const Case cases[] = {{"127.0.0.1:0", "127.0.0.1:0"}, {":1935", "0.0.0.0:1935"}, {"[::1]:80", "[::1]:80"},
                        {"0.0.0.0:8180", "0.0.0.0:8180"}, {"127.0.0.1", nullptr}, {"127.0.0.1:70000", nullptr},
                        {"127.0.0.1:x", nullptr}, {"::1:80", nullptr}, {"[::1]80", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    auto r = resolve_listen_addr(c.text);
    if (!c.endpoint) {
      EXPECT_FALSE(r) << c.text;
      if (!r) {
        EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
      }
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    ASSERT_EQ(r->size(), 1u);
    const auto& ep = r->front();
    std::string text = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                            : ep.address().to_string() + ":" + std::to_string(ep.port());
    EXPECT_EQ(text, c.endpoint);
  }
}

TEST(ListenAddr, HostNameResolvesLocally) {
  auto r = resolve_listen_addr("localhost:0");
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE(r->front().address().is_loopback());
}

// Every listener reads its address here: a literal as written, a name resolved to one address, and
// nothing that does not read ever becomes a default on every interface.
TEST(ListenAddr, OneReaderForEveryListener) {
  struct Case {
    const char* text;
    const char* endpoint;  // null: refused
  };
  const Case cases[] = {
      {"127.0.0.1:1935", "127.0.0.1:1935"}, {":6000", "0.0.0.0:6000"},    {"[::1]:7000", "[::1]:7000"},
      {"[::]:0", "[::]:0"},                 {"localhost:34633", "127.0.0.1:34633"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},   {"12345", nullptr},            {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},              {"127.0.0.1:x", nullptr},      {"::1:80", nullptr},
      {"[::1]80", nullptr},                 {"", nullptr},                 {"no-such-host.invalid:1935", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_listen_addr(c.text);
    if (!c.endpoint) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(std::string("'") + c.text + "'"), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    const auto& a = r->address();
    EXPECT_EQ((a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(r->port()), c.endpoint)
        << c.text;
  }
}

TEST(BindTcpListener, SecondBindOnTakenPortFails) {
  asio::io_context io;
  auto first = bind_tcp_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first) << first.error().message();
  auto port = first->local_endpoint().port();
  ASSERT_NE(port, 0);
  auto second = bind_tcp_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), boost::system::errc::address_in_use);

  auto by_text = bind_tcp_listener(io.get_executor(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(by_text);
  EXPECT_EQ(by_text.error(), "Failed to bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

TEST(BindTcpListener, AcceptsConnections) {
  asio::io_context io;
  auto l = bind_tcp_listener(io.get_executor(), "localhost:0");
  ASSERT_TRUE(l) << l.error();
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(tcp::endpoint(l->local_endpoint().address(), l->local_endpoint().port()), ec);
  ASSERT_FALSE(ec) << ec.message();
  tcp::socket server(io);
  l->non_blocking(false);
  l->accept(server, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(BindTcpListener, ReportsTheRealCause) {
  asio::io_context io;
  // An address that is not on this host: not "address in use".
  auto r = bind_tcp_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0));
  if (r) GTEST_SKIP() << "host allows binding non-local addresses";
  EXPECT_EQ(r.error(), boost::system::errc::address_not_available);
}

}  // namespace
}  // namespace ostrivel::sdk::network
