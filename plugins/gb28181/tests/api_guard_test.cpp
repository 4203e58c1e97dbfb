// The REST API's handler asks the server's guard for everything but a read, before any route
// runs: every acting route of the router is refused from outside the host without the login.
#include <gtest/gtest.h>

#include "api/router.hpp"
#include "download/download_manager.hpp"
#include "sdk/http/guard.hpp"
#include "tests/support.hpp"

using namespace plugin_gb28181;
namespace http = ostrivel::sdk::http;

namespace {

TEST(Gb28181ApiGuard, ActingRoutesAskTheGuard) {
  boost::asio::io_context io;
  GbApiState state;
  state.device_manager =
      std::make_shared<DeviceManager>(io.get_executor(), std::chrono::seconds(60), nullptr, MediaTransport::Udp);
  state.platform_manager = std::make_shared<PlatformManager>(std::chrono::seconds(60));
  // No device is registered with these managers, so d1 in the paths below is unknown to them.
  state.download_manager =
      DownloadManager::create(io.get_executor(), "/tmp/gb-api-guard-test-downloads", state.device_manager);
  http::GuardSettings login;
  login.enable_login = true;
  login.username = "admin";
  login.password = "s3cret";
  struct Route {
    const char* method;
    const char* path;
  };
  // A new acting route needs a row here, since the loop checks only what this table lists.
  const Route acting[] = {
      {"POST", "/platform/add"},          {"POST", "/platform/channel/add"},  {"DELETE", "/downloads/t1"},
      {"POST", "/devices/d1/downloads"},  {"POST", "/devices/d1/live/start"}, {"POST", "/devices/d1/live/stop"},
      {"POST", "/devices/d1/playback/start"}, {"POST", "/devices/d1/playback/stop"},
      {"POST", "/devices/d1/playback/pause"}, {"POST", "/devices/d1/playback/resume"},
      {"POST", "/devices/d1/playback/seek"},  {"POST", "/devices/d1/playback/speed"},
  };
  auto call = [&](std::shared_ptr<const http::AccessGuard> g, const char* method, const char* path, const char* peer,
                  const char* auth) {
    // The guard is put into the state before the handler is built from it, and both are renewed on
    // each call, so no case inherits the guard of the one before.
    state.guard = std::move(g);
    auto handler = make_api_handler(state);
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.remote_addr = {peer, 40000};
    // An empty string means that no authorization header is sent at all.
    if (*auth) r.headers["authorization"] = auth;
    return gbtest::run(io, handler->handle(std::move(r))).status;
  };
  for (const auto& a : acting) {
    SCOPED_TRACE(std::string(a.method) + " " + a.path);
    EXPECT_EQ(call(nullptr, a.method, a.path, "10.1.2.3", ""), 403);
    // Only 403 is ruled out, because a request let through may still fail on its empty body or the
    // unknown device.
    EXPECT_NE(call(nullptr, a.method, a.path, "127.0.0.1", ""), 403);
    // Once login is enabled, being on the host is no longer enough: loopback without credentials
    // gets 401.
    EXPECT_EQ(call(http::make_access_guard(login), a.method, a.path, "127.0.0.1", ""), 401);
    // With the login's credentials even an outside address gets past the guard, whatever the route
    // then answers.
    auto s = call(http::make_access_guard(login), a.method, a.path, "10.1.2.3", "Basic YWRtaW46czNjcmV0");
    EXPECT_TRUE(s != 401 && s != 403) << s;
  }
  // Reads stay open without a login.
  EXPECT_EQ(call(nullptr, "GET", "/downloads", "10.1.2.3", ""), 200);
}

}  // namespace
