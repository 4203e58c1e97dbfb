/*
 * Checks how a listen address text is resolved and how request paths are matched to registered
 * handlers, without opening a socket. Each test creates its own server object through make_server,
 * registers handlers under prefixes, and then asks that object which handler, prefix and sub-path
 * a path yields. The handlers are never run; they only give the registry something to own. Where a
 * result shows only in the log, a LogCapture made before the server collects the lines.
 */
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "http/config.hpp"
#include "http/server/http_server.hpp"
#include "sdk/http/handler.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {
std::shared_ptr<HttpHandler> named(std::string name) {
  return sdk::http::make_http_handler([name](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::ok().with_text(name);
  });
}
std::shared_ptr<HttpServer> make_server() { return HttpServer::create(HttpServerSettings{}, nullptr); }
}  // namespace

TEST(ListenAddr, Forms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {
      {":9000", "0.0.0.0:9000"},   {"", "0.0.0.0:8180"},        {"127.0.0.1:81", "127.0.0.1:81"},
      {"[::]:8180", "[::]:8180"},  {"localhost:8080", nullptr}, {"no-port", nullptr},
      {"1.2.3.4:99999", nullptr},  {"[::1:80", nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolve_http_listen_addr(c.text);
    // The table marks this row nullptr, but it is no error: localhost may resolve to an IPv4 or an
    // IPv6 loopback address, so no single text could be expected. This branch must come before the
    // nullptr check below.
    if (std::string(c.text) == "localhost:8080") {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->address().is_loopback());
      EXPECT_EQ(r->port(), 8080);
      continue;
    }
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    auto s = make_server();
    // to_string() on an IPv6 address gives no brackets, so they are put back to compare with a
    // form such as "[::]:8180".
    std::string got = r->address().is_v6() ? "[" + r->address().to_string() + "]:" + std::to_string(r->port())
                                           : r->address().to_string() + ":" + std::to_string(r->port());
    EXPECT_EQ(got, c.want);
  }
}

TEST(Registry, LongestPrefixAndSubPaths) {
  auto s = make_server();
  s->register_handler("api", named("api"));
  s->register_handler("api/config", named("cfg"));
  struct Case {
    const char* path;
    const char* prefix;
    const char* sub;
  };
  // A prefix matches only up to a segment border: "/api/configs" goes on with an "s" after
  // "api/config", so it falls back to "api" with "/configs" left over. Trailing slashes are
  // dropped, and an empty rest becomes "/".
  const Case cases[] = {
      {"/api/config/items", "api/config", "/items"}, {"/api/configs", "api", "/configs"},
      {"/api", "api", "/"},                          {"/api/config/", "api/config", "/"},
      {"/api/config", "api/config", "/"},            {"/api/config/items/", "api/config", "/items"},
      {"/api/config/x//", "api/config", "/x"},
  };
  for (const auto& c : cases) {
    auto m = s->find_handler(c.path);
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->prefix, c.prefix) << c.path;
    EXPECT_EQ(m->sub_path, c.sub) << c.path;
  }
  EXPECT_FALSE(s->find_handler("/apix"));
  EXPECT_FALSE(s->find_handler("/"));
}

TEST(Registry, EmptyPrefixMatchesRootOnly) {
  auto s = make_server();
  s->register_handler("", named("root"));
  EXPECT_TRUE(s->find_handler("/"));
  auto m = s->find_handler("/x");
  EXPECT_FALSE(m);
}

TEST(Registry, ReplaceUnregisterAndOrder) {
  ostrivel::testing::LogCapture cap;
  auto s = make_server();
  auto first = named("one");
  // The weak pointer sees when the registry lets go of the first handler. The move below matters:
  // a copy left in this test would keep the handler alive and expired() would stay false.
  std::weak_ptr<HttpHandler> weak = first;
  s->register_handler("users", std::move(first));
  s->register_handler("users", named("two"));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(s->prefixes().size(), 1u);
  // Removing a prefix that was never registered is still logged and does no harm.
  s->unregister_handler("never");
  EXPECT_TRUE(cap.contains("Unregistering HTTP handler for /never"));
  EXPECT_TRUE(cap.contains("Registering HTTP handler for /users"));

  // 25 prefixes: stable, longest first.
  auto big = make_server();
  std::vector<std::string> names;
  // Each name is one to five equal letters and a digit: i = 0 gives "a0", i = 7 gives "hhh0", i =
  // 24 gives "yyyyy2". So five names share each length from 2 to 6, which gives the order ties to
  // keep.
  for (int i = 0; i < 25; ++i) names.push_back(std::string(static_cast<std::size_t>(i % 5 + 1), 'a' + static_cast<char>(i % 26)) + std::to_string(i / 10));
  for (const auto& n : names) big->register_handler(n, named(n));
  auto order = big->prefixes();
  std::vector<std::string> want = names;
  // The sort must be stable, since names of equal length are expected in the order they were
  // registered.
  std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(order, want);
}

TEST(Registry, WebSocketKeys) {
  struct Ws : sdk::http::WebSocketHandler {
    boost::asio::awaitable<void> handle(std::string, std::optional<std::string>,
                                        std::unordered_map<std::string, std::string>,
                                        std::shared_ptr<sdk::http::WsSender>,
                                        std::shared_ptr<sdk::http::WsReceiver>, sdk::http::SocketAddr) override {
      co_return;
    }
  };
  auto s = make_server();
  s->register_websocket_handler("room", std::make_shared<Ws>());
  // A key given with its own leading slash is kept apart from "slash", so the lookup of "/slash"
  // further down finds nothing.
  s->register_websocket_handler("/slash", std::make_shared<Ws>());
  struct Case {
    const char* path;
    const char* sub;
  };
  for (const Case& c : {Case{"/room", "/"}, Case{"/room/", "/"}, Case{"/room/a/b", "/a/b"}}) {
    auto m = s->find_websocket_handler(c.path);
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->sub_path, c.sub);
  }
  EXPECT_FALSE(s->find_websocket_handler("/slash"));
  EXPECT_FALSE(s->find_websocket_handler("/other"));
}
