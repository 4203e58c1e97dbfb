// The management API's routes against the one guard, walked from the route table itself: a new
// route that acts without being marked so, or that skips the guard, fails here.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>
#include <vector>

#include "api/handler.hpp"
#include "manager/stream/settings.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/http/guard.hpp"

namespace {

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::api;
namespace ms = ostrivel::manager::stream;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

constexpr const char* kRight = "Basic YWRtaW46czNjcmV0";  // admin:s3cret
constexpr const char* kWrong = "Basic YWRtaW46d3Jvbmc=";  // admin:wrong

struct Env {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<ApiContext> ctx = std::make_shared<ApiContext>();
  std::vector<std::thread> threads;
  int ended = 0;
  Env() {
    ms::StreamManagerConfig c;
    c.publish_defaults = ms::publish_settings_from(0, 10000, 0, 10, 64, 32, 0);
    ctx->stream_manager = ms::StreamManager::create(c, io.get_executor(), nullptr, false);
    ctx->end_process = [this](int) { ++ended; };
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Env() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  HttpResponse call(const HttpRequest& req) {
    return boost::asio::co_spawn(io, api::handle_api_request(ctx, req), boost::asio::use_future).get();
  }
};

std::shared_ptr<const sdk::http::AccessGuard> guard(bool login) {
  sdk::http::GuardSettings s;
  s.enable_login = login;
  s.username = "admin";
  s.password = "s3cret";
  s.cors_origins = {"*"};
  return sdk::http::make_access_guard(std::move(s));
}

bool refused(const HttpResponse& r) { return r.status == 401 || r.status == 403; }

TEST(ManagementApiGuard, EveryRouteOfTheTableAsksTheGuard) {
  Env env;
  struct Peer {
    const char* name;
    bool login;
    const char* ip;
    const char* authorization;
    const char* origin;
    int act, read;  // expected refusal status (0: served)
  };
  const Peer peers[] = {
      {"no login, loopback", false, "127.0.0.1", "", "", 0, 0},
      {"no login, outside", false, "10.1.2.3", "", "", 403, 0},
      {"login, none", true, "127.0.0.1", "", "", 401, 401},
      {"login, wrong", true, "10.1.2.3", kWrong, "", 401, 401},
      {"login, right", true, "10.1.2.3", kRight, "", 0, 0},
      {"no login, loopback, foreign origin", false, "127.0.0.1", "", "http://evil.example", 403, 0},
      {"login, right, foreign origin", true, "10.1.2.3", kRight, "http://evil.example", 403, 0},
  };
  const auto routes = api::route_table();
  ASSERT_GT(routes.size(), 30u);
  for (const auto& route : routes) {
    // A route of a method other than GET acts (those of any method are the snapshots, which read,
    // and the four that act whatever the method).
    if (!route.method.empty() && route.method != "GET") {
      EXPECT_TRUE(route.changes_state) << route.path;
    }
    std::string path(route.path);
    if (route.prefix) path += "publish/live/x";
    const std::string method = route.method.empty() ? "POST" : std::string(route.method);
    for (const auto& p : peers) {
      SCOPED_TRACE(method + " " + path + ": " + p.name);
      env.ctx->access.guard = guard(p.login);
      HttpRequest req;
      req.method = method;
      req.path = path;
      req.remote_addr = {p.ip, 40000};
      req.headers["host"] = "127.0.0.1:8080";
      if (*p.authorization) req.headers["authorization"] = p.authorization;
      if (*p.origin) req.headers["origin"] = p.origin;
      auto r = env.call(req);
      const int want = route.changes_state ? p.act : p.read;
      if (want == 0) {
        EXPECT_FALSE(refused(r)) << r.status << " " << r.body.to_string();
      } else {
        EXPECT_EQ(r.status, want) << r.body.to_string();
      }
    }
  }
  // /shutdown and /restart ran only for the peers that may act: loopback and the login.
  EXPECT_EQ(env.ended, 4);
}

TEST(ManagementApiGuard, MintingASecretIsAnAct) {
  bool found = false;
  for (const auto& r : api::route_table())
    if (r.path == "/secret/") found = r.changes_state;
  EXPECT_TRUE(found);
}

}  // namespace
