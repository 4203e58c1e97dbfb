/*
 * Builds guards from a configuration and puts hand-made PUT requests to them. An empty result from
 * check() means the change may go ahead; otherwise it holds the response to send. The first test
 * covers a guard without login, where the address decides, the second one with login, where the
 * credentials do.
 */
#include <gtest/gtest.h>

#include "http/write_guard.hpp"

namespace ostrivel::http {
namespace {

// With no `auth` the header is left out altogether, which is a different case from an empty one.
sdk::http::HttpRequest from(std::string ip, std::optional<std::string> auth = std::nullopt) {
  sdk::http::HttpRequest r;
  r.method = "PUT";
  r.remote_addr.ip = std::move(ip);
  if (auth) r.headers["authorization"] = *auth;
  return r;
}

TEST(WriteGuard, WithoutLoginOnlyLoopbackMayChange) {
  auto g = WriteGuard::from_config(config::default_global_config());
  EXPECT_FALSE(g->login_required());
  for (const char* ip : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) EXPECT_FALSE(g->check(from(ip))) << ip;
  for (const char* ip : {"10.0.0.1", "192.168.1.2", "::ffff:10.0.0.1", "fe80::1"}) {
    auto r = g->check(from(ip));
    ASSERT_TRUE(r) << ip;
    EXPECT_EQ(r->status, 403);
  }
}

TEST(WriteGuard, ConfiguredLoginIsRequiredFromEveryAddress) {
  auto cfg = config::default_global_config();
  cfg.admin.enable_login = true;
  cfg.admin.username = "admin";
  cfg.admin.password = "pa:ss";  // hashed at once, never kept in clear
  auto g = WriteGuard::from_config(cfg);
  ASSERT_TRUE(g->login_required());
  // "admin:pa:ss", "admin:wrong" and "other:pa:ss" in Base64.
  EXPECT_FALSE(g->check(from("10.0.0.1", "Basic YWRtaW46cGE6c3M=")));
  // The requests come from loopback on purpose: once login is on, that address no longer gets a
  // change through by itself.
  for (auto auth : {std::optional<std::string>{}, std::optional<std::string>{"Basic YWRtaW46d3Jvbmc="},
                    std::optional<std::string>{"Basic b3RoZXI6cGE6c3M="}, std::optional<std::string>{"Bearer x"}}) {
    auto r = g->check(from("127.0.0.1", auth));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    ASSERT_TRUE(r->header("WWW-Authenticate"));
  }
  // Login switched on without a password: nobody may change anything.
  cfg.admin.password.clear();
  EXPECT_TRUE(WriteGuard::from_config(cfg)->check(from("127.0.0.1", "Basic YWRtaW46")));
}

}  // namespace
}  // namespace ostrivel::http
