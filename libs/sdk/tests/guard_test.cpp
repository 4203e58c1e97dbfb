#include "sdk/http/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The Host a request was sent to decides whether it is the server's own, before any login: a
// page whose name was rebound to this host sends that name and its own origin with it.
TEST(AccessGuard, OnlyTheServersOwnNamesAndPagesMayAct) {
  GuardSettings s;
  s.username = "admin";
  s.password = "s3cret";
  s.cors_origins = {"*", "https://console.example"};
  s.own_hosts = {"192.0.2.10:8080", "[2001:db8::1]:8080", "media.example", "proxy.example:443"};
  s.listen_ports = {8080};
  struct Case {
    const char* name;
    const char* host;  // "" for none
    const char* origin;
    const char* fetch_site;
    int act, read;  // 0 allowed, else the refusal (a read is open with the login off)
  };
  const Case cases[] = {
      {"loopback literal", "127.0.0.1:8080", "", "", 0, 0},
      {"v6 loopback literal", "[::1]:8080", "http://[::1]:8080", "same-origin", 0, 0},
      {"localhost, any case", "LocalHost:8080", "", "", 0, 0},
      {"loopback literal, other port", "127.0.0.1:9999", "", "", 403, 403},
      {"listen address", "192.0.2.10:8080", "http://192.0.2.10:8080", "", 0, 0},
      {"listen address, other port", "192.0.2.10:8081", "", "", 403, 403},
      {"v6 listen address", "[2001:DB8::1]:8080", "", "", 0, 0},
      {"configured name, any listening port", "media.example:8080", "http://media.example:8080", "", 0, 0},
      {"configured name, default port", "media.example", "", "", 0, 0},
      {"configured name with its port", "proxy.example:443", "https://proxy.example:443", "", 0, 0},
      {"configured name, another port", "proxy.example:8080", "", "", 403, 403},
      {"rebound name with its own origin", "evil.example:8080", "http://evil.example:8080", "same-origin", 403, 403},
      {"rebound name without origin", "evil.example:8080", "", "", 403, 403},
      {"other address of the host", "10.9.9.9:8080", "", "", 403, 403},
      {"not a host", "a b:8080", "", "", 403, 403},
      {"user info in the host", "x@127.0.0.1:8080", "", "", 403, 403},
      {"port out of range", "127.0.0.1:70000", "", "", 403, 403},
      {"no host: no browser", "", "", "", 0, 0},
      {"cross-site image", "127.0.0.1:8080", "", "cross-site", 403, 0},
      {"same-site page of another port", "127.0.0.1:8080", "", "same-site", 403, 0},
      {"cross-site from a CORS origin", "127.0.0.1:8080", "https://console.example", "cross-site", 0, 0},
      {"cross-site with a foreign origin", "127.0.0.1:8080", "http://evil.example", "cross-site", 403, 0},
      {"typed into the address bar", "127.0.0.1:8080", "", "none", 0, 0},
      {"own page", "127.0.0.1:8080", "http://127.0.0.1:8080", "same-origin", 0, 0},
      // Only one of the four tokens, exactly, is a place: a list or anything else is the worst.
      {"a list of places", "127.0.0.1:8080", "", "cross-site, same-origin", 403, 0},
      {"a list starting with this origin", "127.0.0.1:8080", "", "same-origin, cross-site", 403, 0},
      {"a list with the own page's origin", "127.0.0.1:8080", "http://127.0.0.1:8080", "same-origin,none", 403, 0},
      {"a token in capitals", "127.0.0.1:8080", "", "SAME-ORIGIN", 403, 0},
      {"a token of a later browser", "127.0.0.1:8080", "", "same-planet", 403, 0},
      {"an empty value", "127.0.0.1:8080", "", " ", 403, 0},
      {"a list from a CORS origin", "127.0.0.1:8080", "https://console.example", "cross-site, same-origin", 0, 0},
  };
  for (bool login : {false, true}) {
    s.enable_login = login;
    auto g = make_access_guard(s);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (login ? ", login on" : ", login off"));
      HttpRequest r;
      r.method = "GET";
      r.path = "/x";
      r.remote_addr = {"127.0.0.1", 40000};
      if (*c.host) r.headers["Host"] = c.host;
      if (*c.origin) r.headers["origin"] = c.origin;
      if (*c.fetch_site) r.headers["Sec-Fetch-Site"] = c.fetch_site;
      // The right login changes nothing for a request judged by its Host or its page.
      if (login) r.headers["authorization"] = kRight;
      auto act = g->check(r);
      EXPECT_EQ(act.allowed ? 0 : act.status, c.act);
      auto read = g->check_read(r);
      EXPECT_EQ(read.allowed ? 0 : read.status, login ? c.read : 0);
    }
  }
}

TEST(AccessGuard, AGuardThatKnowsNoListenerTakesLoopbackLiteralsOnly) {
  HttpRequest r;
  r.method = "POST";
  r.remote_addr = {"127.0.0.1", 40000};
  for (const char* host : {"127.0.0.1:1234", "localhost:80", "[::1]:5"}) {
    r.headers["host"] = host;
    EXPECT_FALSE(refuse_act(nullptr, r)) << host;
  }
  r.headers["host"] = "evil.example:1234";
  auto refused = refuse_act(nullptr, r);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST(AccessGuard, GuardedRepliesAnswerCorsOnlyForConfiguredOrigins) {
  auto g = guard(false);
  struct Case {
    const char* origin;
    const char* allowed;  // the Access-Control-Allow-Origin expected, "" for none
  };
  const Case cases[] = {
      {"https://console.example", "https://console.example"},
      {"https://CONSOLE.example", "https://CONSOLE.example"},
      {"http://evil.example", ""},
      {"*", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto req = request("127.0.0.1", "", c.origin);
    auto reply = HttpResponse::ok().with_cors_any();
    apply_guarded_cors(g.get(), req, reply);
    EXPECT_FALSE(reply.server_cors);
    // Whichever origin asked, a cache must keep the replies apart.
    const auto* vary = reply.header("Vary");
    ASSERT_NE(vary, nullptr);
    EXPECT_EQ(*vary, "Origin");
    const auto* allow = reply.header("Access-Control-Allow-Origin");
    if (*c.allowed) {
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, c.allowed);
    } else {
      EXPECT_EQ(allow, nullptr);
      for (const auto& [name, value] : reply.headers) EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
    }
  }
}

}  // namespace

namespace {

// Runs a guard's check as the server does, on a loop of its own, and says where the check ran.
struct Verified {
  CredentialCheck result = CredentialCheck::NotChecked;
  bool resumed_on_loop = false;
};

Verified verify_on_loop(const AccessGuard& g, std::string authorization, std::string source) {
  boost::asio::io_context io;
  Verified out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.result = co_await g.verify(authorization, source);
        out.resumed_on_loop = io.get_executor().running_in_this_thread();
      },
      boost::asio::detached);
  io.run();
  return out;
}

}  // namespace

TEST(AccessGuard, AVerifiedLoginIsRememberedByAKeyedHashForAWhile) {
  const std::string hash = "$2b$10$" + std::string(47, 'x') + "s3cret";
  std::atomic<int> hashes{0};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  GuardSettings s;
  s.enable_login = true;
  s.username = "admin";
  s.password = hash;
  s.verify_bcrypt = [&](std::string_view pw, std::string_view h) {
    ++hashes;
    if (std::this_thread::get_id() == caller) on_caller = true;
    return h.ends_with(pw);
  };
  s.login_memory = std::chrono::milliseconds(300);
  auto g = make_access_guard(s);

  // The right login costs one hash, then none while it is remembered; wrong ones are never
  // remembered.
  for (int i = 0; i < 5; ++i) {
    auto v = verify_on_loop(*g, kRight, "10.0.0.1");
    EXPECT_EQ(v.result, CredentialCheck::Verified);
    EXPECT_TRUE(v.resumed_on_loop);
  }
  EXPECT_EQ(hashes.load(), 1);
  EXPECT_FALSE(on_caller.load()) << "bcrypt ran on the serving loop";
  EXPECT_TRUE(g->login_matches(kRight));
  EXPECT_EQ(hashes.load(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify_on_loop(*g, kWrong, "10.0.0.1").result, CredentialCheck::Refused);
  EXPECT_EQ(hashes.load(), 4);
  // The same login in other bytes is checked for itself.
  EXPECT_EQ(verify_on_loop(*g, "basic YWRtaW46czNjcmV0", "10.0.0.1").result, CredentialCheck::Verified);
  EXPECT_EQ(hashes.load(), 5);

  // The request the server checked is judged by its verdict, without another hash.
  HttpRequest r = request("10.0.0.2", kRight);
  r.credential = CredentialCheck::Verified;
  r.credential_checker = g.get();
  EXPECT_TRUE(g->check(r));
  // A verdict of another guard is no proof to this one.
  auto other = make_access_guard(s);
  HttpRequest forged = request("10.0.0.2", kWrong);
  forged.credential = CredentialCheck::Verified;
  forged.credential_checker = other.get();
  EXPECT_EQ(g->check(forged).status, 401);

  // Past the memory the login is checked again, once.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const int before = hashes.load();
  EXPECT_EQ(verify_on_loop(*g, kRight, "10.0.0.1").result, CredentialCheck::Verified);
  EXPECT_EQ(verify_on_loop(*g, kRight, "10.0.0.1").result, CredentialCheck::Verified);
  EXPECT_EQ(hashes.load(), before + 1);
}

TEST(AccessGuard, FailedLoginsOfOneAddressAreRefusedPastItsBudget) {
  const std::string hash = "$2b$10$" + std::string(47, 'x') + "s3cret";
  std::atomic<int> hashes{0};
  GuardSettings s;
  s.enable_login = true;
  s.username = "admin";
  s.password = hash;
  s.verify_bcrypt = [&](std::string_view pw, std::string_view h) {
    ++hashes;
    return h.ends_with(pw);
  };
  s.failed_logins = {3, std::chrono::hours(1), 16};
  auto g = make_access_guard(s);

  struct Step {
    const char* who;
    const char* authorization;
    CredentialCheck expected;
    int hashes;  // in all, after the step
  };
  const Step steps[] = {
      {"10.0.0.1", kWrong, CredentialCheck::Refused, 1},
      {"10.0.0.1", kWrong, CredentialCheck::Refused, 2},
      {"10.0.0.1", kWrong, CredentialCheck::Refused, 3},
      // Its budget is spent: refused without a hash, the right login too.
      {"10.0.0.1", kWrong, CredentialCheck::Throttled, 3},
      {"10.0.0.1", kRight, CredentialCheck::Throttled, 3},
      // Another address is not slowed, and its right login is remembered.
      {"10.0.0.2", kRight, CredentialCheck::Verified, 4},
      {"10.0.0.2", kWrong, CredentialCheck::Refused, 5},
      // A remembered login passes from the spent address as well: it costs nothing.
      {"10.0.0.1", kRight, CredentialCheck::Verified, 5},
      // A right login gives its check back.
      {"10.0.0.2", kRight, CredentialCheck::Verified, 5},
      {"10.0.0.2", kWrong, CredentialCheck::Refused, 6},
      {"10.0.0.2", kWrong, CredentialCheck::Refused, 7},
      {"10.0.0.2", kWrong, CredentialCheck::Throttled, 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.who) + " " + step.authorization);
    EXPECT_EQ(verify_on_loop(*g, step.authorization, step.who).result, step.expected);
    EXPECT_EQ(hashes.load(), step.hashes);
  }

  // The server's verdicts as replies: 429 and 503 say when to come back.
  HttpRequest r = request("10.0.0.1", kWrong);
  r.credential_checker = g.get();
  const std::pair<CredentialCheck, int> verdicts[] = {{CredentialCheck::Refused, 401},
                                                      {CredentialCheck::Throttled, 429},
                                                      {CredentialCheck::Busy, 503}};
  for (const auto& [verdict, status] : verdicts) {
    r.credential = verdict;
    auto d = g->check(r);
    EXPECT_EQ(d.status, status);
    auto reply = refusal_reply(d);
    EXPECT_EQ(reply.status, status);
    const bool retry = std::ranges::any_of(reply.headers, [](const auto& h) { return h.first == "Retry-After"; });
    EXPECT_EQ(retry, status != 401);
    EXPECT_EQ(g->check_read(r).status, status);
  }
}

TEST(PasswordPool, BoundsTheChecksWaitingAndRunsThemOffTheLoop) {
  PasswordPool pool(1, 2);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  boost::asio::io_context io;
  std::vector<std::optional<bool>> results(4);
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          results[static_cast<std::size_t>(i)] = co_await pool.run([&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ran;
            return true;
          });
        },
        boost::asio::detached);
  }
  // Two run or wait; the two past the bound are refused at once, without running.
  io.poll();
  EXPECT_EQ(pool.pending(), 2u);
  release = true;
  io.run();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(std::ranges::count(results, std::optional<bool>(true)), 2);
  EXPECT_EQ(std::ranges::count(results, std::optional<bool>()), 2);
  EXPECT_EQ(pool.pending(), 0u);
}

TEST(FailedChecks, BudgetsRefillAndStayBoundedInSources) {
  using Clock = FailedChecks::Clock;
  FailedChecks f("test login", {2, std::chrono::seconds(10), 3});
  const auto t0 = Clock::now();
  EXPECT_TRUE(f.take("a", t0));
  EXPECT_TRUE(f.take("a", t0));
  EXPECT_FALSE(f.take("a", t0));
  EXPECT_EQ(f.retry_after("a", t0), 10u);
  EXPECT_FALSE(f.take("a", t0 + std::chrono::seconds(9)));
  EXPECT_TRUE(f.take("a", t0 + std::chrono::seconds(20)));
  EXPECT_EQ(f.refused(), 2u);
  // Past the addresses tracked, the ones whose budget is whole again make room.
  EXPECT_TRUE(f.take("b", t0));
  EXPECT_TRUE(f.take("c", t0));
  EXPECT_EQ(f.sources(), 3u);
  EXPECT_TRUE(f.take("d", t0 + std::chrono::seconds(40)));
  EXPECT_LE(f.sources(), 3u);

  // An IPv6 peer's budget is its /64's; a mapped IPv4 address is that address.
  FailedChecks v6("test login", {2, std::chrono::hours(1), 16});
  EXPECT_TRUE(v6.take("2001:db8:1:2::1", t0));
  EXPECT_TRUE(v6.take("2001:db8:1:2:ffff::9", t0));
  EXPECT_FALSE(v6.take("2001:db8:1:2:aaaa:bbbb:cccc:dddd", t0));
  EXPECT_TRUE(v6.take("2001:db8:1:3::1", t0));
  EXPECT_TRUE(v6.take("10.0.0.7", t0));
  EXPECT_TRUE(v6.take("::ffff:10.0.0.7", t0));
  EXPECT_FALSE(v6.take("10.0.0.7", t0));
}

// By default a source's wrong logins count over minutes: one every ten seconds spends the budget
// within two minutes, and then one a minute passes.
TEST(FailedChecks, ByDefaultFailuresCountOverMinutes) {
  using Clock = FailedChecks::Clock;
  FailedChecks f("test login", {});
  const auto t0 = Clock::now();
  int passed = 0;
  for (int i = 0; i < 30; ++i) passed += f.take("a", t0 + std::chrono::seconds(10 * i));
  // Ten, then about one a minute over the five minutes.
  EXPECT_GE(passed, 13);
  EXPECT_LE(passed, 15);
  EXPECT_EQ(f.refused(), static_cast<std::uint64_t>(30 - passed));
}

TEST(AccessGuard, ACheckRefusedAsBusySpendsNothingAndAThrottledOneSaysWhenToComeBack) {
  const std::string hash = "$2b$10$" + std::string(47, 'x') + "s3cret";
  std::atomic<bool> open{false};
  std::atomic<bool> holding{false};
  PasswordPool pool(1, 1, 1);
  GuardSettings s;
  s.enable_login = true;
  s.username = "admin";
  s.password = hash;
  s.verify_bcrypt = [&](std::string_view pw, std::string_view h) {
    holding = true;
    while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return h.ends_with(pw);
  };
  s.failed_logins = {3, std::chrono::hours(1), 16};
  s.pool = &pool;
  auto g = make_access_guard(s);
  // The pool's one place is held by a check of another address.
  std::thread held([&] { EXPECT_EQ(verify_on_loop(*g, kWrong, "10.0.0.9").result, CredentialCheck::Refused); });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The server's busy-ness is nobody's failed login: the address keeps its budget whole.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(verify_on_loop(*g, kRight, "10.0.0.1").result, CredentialCheck::Busy) << i;
  open = true;
  held.join();
  EXPECT_EQ(verify_on_loop(*g, kRight, "10.0.0.1").result, CredentialCheck::Verified);
  EXPECT_EQ(pool.refused(), 6u);
  // Wrong passwords spend it; the 429 then says when the budget lets the next try in (one an
  // hour here), not a second.
  open = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify_on_loop(*g, kWrong, "10.0.0.3").result, CredentialCheck::Refused) << i;
  HttpRequest r = request("10.0.0.3", kWrong);
  r.credential_checker = g.get();
  r.credential = CredentialCheck::Throttled;
  const auto d = g->check(r);
  EXPECT_EQ(d.status, 429);
  EXPECT_GT(d.retry_after, 3500u);
  EXPECT_LE(d.retry_after, 3600u);
}

namespace {

// A login that matched once is recognised for as long as the credential stands, without the slow
// check: with the pool of checks held full by another address and the login's own address past
// its budget of failed logins it is served at once, never 429 nor 503; a wrong login is still
// checked. A guard of a changed password recognises nothing the old one matched.
TEST(AccessGuard, ARightLoginIsRememberedForAsLongAsItsCredentialStands) {
  const std::string hash = "$2b$10$" + std::string(47, 'x') + "s3cret";
  std::atomic<int> hashes{0};
  std::atomic<bool> hold{false}, held{false};
  PasswordPool pool(1, 1, 1);
  GuardSettings s;
  s.enable_login = true;
  s.username = "admin";
  s.password = hash;
  s.verify_bcrypt = [&](std::string_view pw, std::string_view h) {
    ++hashes;
    return h.ends_with(pw);
  };
  s.failed_logins = {2, std::chrono::hours(1), 16};
  s.pool = &pool;
  auto g = make_access_guard(s);
  EXPECT_EQ(verify_on_loop(*g, kRight, "10.0.0.1").result, CredentialCheck::Verified);
  EXPECT_EQ(hashes.load(), 1);

  // The pool's one place held by another address's check.
  boost::asio::io_context other;
  boost::asio::co_spawn(
      other,
      [&]() -> boost::asio::awaitable<void> {
        hold = true;
        co_await pool.run(
            [&] {
              held = true;
              while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return false;
            },
            "10.9.9.9");
      },
      boost::asio::detached);
  std::thread flood([&] { other.run(); });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A typo of its own address finds no place; the right login needs none, from any address.
  EXPECT_EQ(verify_on_loop(*g, kWrong, "10.0.0.1").result, CredentialCheck::Busy);
  for (const char* from : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    EXPECT_EQ(verify_on_loop(*g, kRight, from).result, CredentialCheck::Verified) << from;
  EXPECT_TRUE(g->login_matches(kRight));
  hold = false;
  flood.join();
  // Its address spends its budget on wrong logins: the right one is still served without a check.
  EXPECT_EQ(verify_on_loop(*g, kWrong, "10.0.0.1").result, CredentialCheck::Refused);
  EXPECT_EQ(verify_on_loop(*g, kWrong, "10.0.0.1").result, CredentialCheck::Refused);
  EXPECT_EQ(verify_on_loop(*g, kWrong, "10.0.0.1").result, CredentialCheck::Throttled);
  EXPECT_EQ(verify_on_loop(*g, kRight, "10.0.0.1").result, CredentialCheck::Verified);
  EXPECT_EQ(hashes.load(), 3);  // the first right login and the two wrong ones checked

  // The password changed (the server builds a guard of the new settings): the old login is
  // checked again and refused, the new one checked once and remembered.
  s.password = "$2b$10$" + std::string(47, 'x') + "n3wpwd";
  auto changed = make_access_guard(s);
  EXPECT_EQ(verify_on_loop(*changed, kRight, "10.0.0.1").result, CredentialCheck::Refused);
  EXPECT_EQ(hashes.load(), 4);
  constexpr const char* kNew = "Basic YWRtaW46bjN3cHdk";  // admin:n3wpwd
  EXPECT_EQ(verify_on_loop(*changed, kNew, "10.0.0.4").result, CredentialCheck::Verified);
  EXPECT_EQ(verify_on_loop(*changed, kNew, "10.0.0.4").result, CredentialCheck::Verified);
  EXPECT_EQ(hashes.load(), 5);
}

}  // namespace
