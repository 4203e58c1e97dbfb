#include "sdk/http/guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ostrivel::sdk::http;

// "admin:s3cret", "admin:wrong"
constexpr const char* kRight = "Basic YWRtaW46czNjcmV0";
constexpr const char* kWrong = "Basic YWRtaW46d3Jvbmc=";

HttpRequest request(std::string peer, std::string authorization = {}, std::string origin = {}) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/x";
  r.remote_addr = {std::move(peer), 40000};
  r.headers["host"] = "127.0.0.1:8080";
  if (!authorization.empty()) r.headers["authorization"] = std::move(authorization);
  if (!origin.empty()) r.headers["origin"] = std::move(origin);
  return r;
}

std::shared_ptr<const AccessGuard> guard(bool login, std::string password = "s3cret") {
  GuardSettings s;
  s.enable_login = login;
  s.username = "admin";
  s.password = std::move(password);
  s.cors_origins = {"*", "https://console.example"};
  // Stands in for bcrypt: the "hash" of a password is "$2b$" + 56 characters ending in it.
  s.verify_bcrypt = [](std::string_view pw, std::string_view hash) { return hash.ends_with(pw); };
  return make_access_guard(std::move(s));
}

TEST(AccessGuard, OneRuleForActsReadsAndCalls) {
  const std::string hash = "$2b$10$" + std::string(47, 'x') + "s3cret";
  ASSERT_EQ(hash.size(), 60u);
  struct Case {
    const char* name;
    bool login;
    std::string password;
    std::string peer, authorization, origin;
    int act, read;  // 0: allowed, else the refusal status
  };
  const Case cases[] = {
      {"no login, loopback", false, "s3cret", "127.0.0.1", "", "", 0, 0},
      {"no login, v6 loopback", false, "s3cret", "::1", "", "", 0, 0},
      {"no login, mapped loopback", false, "s3cret", "::ffff:127.0.0.9", "", "", 0, 0},
      {"no login, outside", false, "s3cret", "10.1.2.3", "", "", 403, 0},
      {"no login, outside with credentials", false, "s3cret", "10.1.2.3", kRight, "", 403, 0},
      {"login, none", true, "s3cret", "127.0.0.1", "", "", 401, 401},
      {"login, wrong", true, "s3cret", "127.0.0.1", kWrong, "", 401, 401},
      {"login, right from outside", true, "s3cret", "10.1.2.3", kRight, "", 0, 0},
      {"login, lower-case scheme", true, "s3cret", "10.1.2.3", "basic YWRtaW46czNjcmV0", "", 0, 0},
      {"login, bearer", true, "s3cret", "10.1.2.3", "Bearer YWRtaW46czNjcmV0", "", 401, 401},
      {"login, bcrypt right", true, hash, "10.1.2.3", kRight, "", 0, 0},
      {"login, bcrypt wrong", true, hash, "10.1.2.3", kWrong, "", 401, 401},
      {"login without password", true, "", "127.0.0.1", "Basic YWRtaW46", "", 401, 401},
      {"foreign origin", false, "s3cret", "127.0.0.1", "", "http://evil.example", 403, 0},
      {"null origin", false, "s3cret", "127.0.0.1", "", "null", 403, 0},
      {"foreign origin with login", true, "s3cret", "127.0.0.1", kRight, "http://evil.example", 403, 0},
      {"own origin", false, "s3cret", "127.0.0.1", "", "http://127.0.0.1:8080", 0, 0},
      {"own host, other port", false, "s3cret", "127.0.0.1", "", "http://127.0.0.1:9999", 403, 0},
      {"configured CORS origin", false, "s3cret", "127.0.0.1", "", "https://Console.example", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = guard(c.login, c.password);
    auto req = request(c.peer, c.authorization, c.origin);
    auto act = g->check(req);
    EXPECT_EQ(act.allowed ? 0 : act.status, c.act);
    auto read = g->check_read(req);
    EXPECT_EQ(read.allowed ? 0 : read.status, c.read);
    if (c.act == 403 && !c.origin.empty()) {
      EXPECT_EQ(act.text, kCrossOriginRefused);
    }
    // A gRPC call carries no Origin; otherwise the same decision.
    if (c.origin.empty()) {
      auto call = g->check_call(c.authorization, req.remote_addr.is_loopback(), true);
      EXPECT_EQ(call.allowed ? 0 : call.status, c.act);
      auto call_read = g->check_call(c.authorization, req.remote_addr.is_loopback(), false);
      EXPECT_EQ(call_read.allowed ? 0 : call_read.status, c.read);
    }
  }
}

TEST(AccessGuard, RefusalsAreRepliesAndNoGuardMeansLoopbackOnly) {
  auto login = guard(true);
  auto refused = refuse_act(login.get(), request("127.0.0.1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  ASSERT_NE(refused->header("WWW-Authenticate"), nullptr);
  EXPECT_NE(refused->body.to_string().find(kLoginRequired), std::string::npos);
  EXPECT_FALSE(refuse_act(nullptr, request("127.0.0.1")));
  auto outside = refuse_act(nullptr, request("192.0.2.1"));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
  EXPECT_EQ(outside->header("WWW-Authenticate"), nullptr);
  EXPECT_FALSE(refuse_read(nullptr, request("192.0.2.1")));
  // Header names are matched in any case.
  auto mixed = request("127.0.0.1");
  mixed.headers["Authorization"] = kRight;
  EXPECT_FALSE(refuse_act(login.get(), mixed));
}

}  // namespace
