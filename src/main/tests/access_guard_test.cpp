// The names the server's guard takes as its own, from the HTTP section: the listen address (all
// interface addresses and the public ones for a wildcard), the name it was given by and the
// configured further names; anything else is a foreign Host and may not act.
#include <gtest/gtest.h>

#include <algorithm>

#include "main/access_guard.hpp"

namespace ostrivel::main_app {
namespace {

bool has(const std::vector<std::string>& v, const std::string& s) { return std::ranges::find(v, s) != v.end(); }

bool acts(const sdk::http::GuardSettings& s, const std::string& host) {
  sdk::http::HttpRequest r;
  r.method = "POST";
  r.remote_addr = {"127.0.0.1", 40000};
  r.headers["host"] = host;
  return make_access_guard(s)->check(r).allowed;
}

TEST(AccessGuardNames, FromTheHttpSection) {
  config::GlobalConfig g;
  g.common.http.listen_addr = "127.0.0.1:8123";
  g.common.http.allowed_hosts = {"media.example", "proxy.example:443"};
  g.common.public_ip = "203.0.113.7";
  sdk::http::GuardSettings s;
  add_own_names(s, g);
  EXPECT_EQ(s.listen_ports, std::vector<std::uint16_t>{8123});
  EXPECT_TRUE(has(s.own_hosts, "127.0.0.1:8123"));
  EXPECT_TRUE(has(s.own_hosts, "media.example"));
  // A listener on one address answers on it only: the public address is not its own.
  EXPECT_FALSE(has(s.own_hosts, "203.0.113.7:8123"));
  for (const char* host : {"127.0.0.1:8123", "localhost:8123", "[::1]:8123", "media.example:8123", "proxy.example:443"})
    EXPECT_TRUE(acts(s, host)) << host;
  for (const char* host : {"127.0.0.1:8124", "evil.example:8123", "203.0.113.7:8123", "proxy.example:8123"})
    EXPECT_FALSE(acts(s, host)) << host;

  // A wildcard listener stands for every interface address and the configured public ones.
  g.common.http.listen_addr = ":8123";
  g.common.http.allowed_hosts.clear();
  sdk::http::GuardSettings any;
  add_own_names(any, g);
  EXPECT_TRUE(has(any.own_hosts, "127.0.0.1:8123"));  // the loopback interface
  EXPECT_TRUE(has(any.own_hosts, "203.0.113.7:8123"));
  EXPECT_TRUE(acts(any, "203.0.113.7:8123"));
  EXPECT_FALSE(acts(any, "evil.example:8123"));

  // A listen address given by name answers to that name.
  g.common.http.listen_addr = "localhost:8123";
  sdk::http::GuardSettings named;
  add_own_names(named, g);
  EXPECT_TRUE(has(named.own_hosts, "localhost:8123"));
}

}  // namespace
}  // namespace ostrivel::main_app
