// The management API in-process: the route table and its access rule, the hand-off, the strict
// body reader, the proxy routes over a real stream manager with a stand-in puller factory, and the
// configuration file replacement.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "config/manager.hpp"
#include "config/unified.hpp"
#include "yaml/value.hpp"
#include "sdk/http/guard.hpp"
#include "api/addresses.hpp"
#include "api/body.hpp"
#include "api/handler.hpp"
#include "api/methods.hpp"
#include "api/proxy.hpp"
#include "api/system.hpp"
#include "http/prepared_reply.hpp"
#include "manager/service_registry.hpp"
#include "manager/stream/proxy_runner.hpp"
#include "manager/stream/settings.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/services/registry.hpp"
#include "sdk/testing/secret_urls.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::api;
using nlohmann::json;
namespace ms = ostrivel::manager::stream;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {

struct Env {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::shared_ptr<ms::StreamManager> mgr;
  std::vector<std::thread> threads;
  std::shared_ptr<ApiContext> ctx = std::make_shared<ApiContext>();
  Env() {
    ms::StreamManagerConfig c;
    c.publish_defaults = ms::publish_settings_from(0, 10000, 0, 10, 64, 32, 0);
    mgr = ms::StreamManager::create(c, io.get_executor(), nullptr, false);
    ctx->stream_manager = mgr;
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Env() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  HttpResponse call(std::string method, std::string path, std::string body = {}, std::string peer = "127.0.0.1",
                    std::optional<std::string> query = std::nullopt) {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    req.remote_addr = {peer, 40000};
    req.body = sdk::Bytes(std::move(body));
    return boost::asio::co_spawn(io, api::handle_api_request(ctx, std::move(req)), boost::asio::use_future).get();
  }
};

std::string body(const HttpResponse& r) { return r.body.to_string(); }
std::string content_type(const HttpResponse& r) {
  auto* h = r.header("Content-Type");
  return h ? *h : "";
}
json data(const HttpResponse& r) { return json::parse(body(r))["data"]; }

// A puller that "runs" until it is stopped or its token fires; or fails at once.
struct FakePuller final : sdk::Puller {
  async::CancellationToken token;
  std::string path;
  bool fail = false;
  std::string error = "connection refused";
  std::atomic<bool> running{false};
  boost::asio::awaitable<Result<void, codec::MediaError>> start() override {
    if (fail) co_return Err{codec::MediaError::plugin(error)};
    running = true;
    co_await token.cancelled();
    running = false;
    co_return Result<void, codec::MediaError>{};
  }
  Result<void, codec::MediaError> stop() override {
    token.cancel();
    return {};
  }
  std::string stream_path() const override { return path; }
  bool is_running() const override { return running; }
};

struct FakeFactory final : sdk::PullerFactory {
  std::atomic<int> created{0};
  bool fail = false;
  std::string error = "connection refused";
  std::shared_ptr<FakePuller> last;
  std::string name = "rtmp";
  std::string protocol() const override { return name; }
  boost::asio::awaitable<Result<sdk::SharedPuller, codec::MediaError>> create(
      std::string url, std::string stream_path, json, std::shared_ptr<sdk::StreamManager>,
      async::CancellationToken cancel) override {
    ++created;
    auto p = std::make_shared<FakePuller>();
    p->token = cancel;
    p->path = stream_path;
    p->fail = fail;
    p->error = error;
    last = p;
    co_return sdk::SharedPuller(p);
  }
  bool supports(std::string_view url) const override { return url.starts_with("rtmp://"); }
};

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(ManagementApiRoutes, TableOfRepliesWithoutBridge) {
  Env env;
  struct Case {
    const char* method;
    const char* path;
    const char* peer;
    int status;
    const char* type;
    const char* text;  // substring of the body
  };
  const Case cases[] = {
      {"GET", "/", "127.0.0.1", 200, "application/json",
       R"({"description":"High-performance streaming media server","name":"Ostrivel","version":"6.0.0"})"},
      {"GET", "", "127.0.0.1", 200, "application/json", "Ostrivel"},
      {"GET", "/sysinfo/", "127.0.0.1", 404, "text/plain", "API endpoint not found"},
      {"get", "/sysinfo", "127.0.0.1", 404, "text/plain", "API endpoint not found"},
      {"POST", "/proxy/pull/remove/", "127.0.0.1", 400, "application/json", R"({"code":400,"message":"Invalid proxy ID"})"},
      {"GET", "/proxy/pull/remove/5", "127.0.0.1", 404, "text/plain", "API endpoint not found"},
      {"GET", "/stream/info/", "127.0.0.1", 400, "text/plain", "Missing stream path"},
      {"GET", "/stream/info/live%2Fnone", "127.0.0.1", 404, "application/json", "Stream not found"},
      {"GET", "/stream/info", "127.0.0.1", 400, "text/plain", "Missing path parameter"},
      {"GET", "/pull-proxy/delete/5", "127.0.0.1", 404, "application/json", "Pull proxy not found"},
      {"GET", "/pull-proxy/delete/-5", "127.0.0.1", 400, "application/json", "Invalid proxy ID"},
      // Outside callers may look but not change, and a GET on a route that acts still acts.
      {"GET", "/proxy/pull/list", "10.1.2.3", 200, "application/json", R"("data":[])"},
      {"GET", "/pull-proxy/delete/5", "10.1.2.3", 403, "application/json", "from this host only"},
      {"POST", "/pull-proxy/add", "10.1.2.3", 403, "application/json", "from this host only"},
      {"POST", "/shutdown", "::ffff:10.0.0.1", 403, "application/json", "from this host only"},
      {"POST", "/no/route", "10.1.2.3", 403, "application/json", "from this host only"},
      {"POST", "/pull-proxy/add", "::1", 400, "text/plain", "Missing request body"},
      {"POST", "/device/add", "::1", 200, "application/json", R"("message":"not implemented")"},
      {"POST", "/device/remove/", "::1", 400, "application/json", "Device ID is required"},
      {"POST", "/device/remove/a/b", "::1", 200, "application/json", R"("deleted":false)"},
      {"GET", "/alarm/list", "10.1.2.3", 200, "application/json", R"("data":{"list":[],"page":1,"page_size":20,"total":0})"},
      {"GET", "/record/catalog", "10.1.2.3", 200, "application/json", R"("directories":[])"},
      {"DELETE", "/record/delete", "::1", 400, "application/json", "Missing parameter: id or stream_path is required"},
      {"DELETE", "/record/delete", "::1", 500, "application/json", "Database not available"},
  };
  for (const auto& c : cases) {
    const std::string path = c.path;
    std::string req_body;
    std::optional<std::string> query;
    if (path == "/device/add") req_body = R"({"id":"d","name":"n","type":"rtsp","host":"h","port":554})";
    if (path == "/record/delete" && c.status == 500) query = "id=1";
    auto r = env.call(c.method, path, req_body, c.peer, query);
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.peer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(content_type(r), c.type);
    EXPECT_NE(body(r).find(c.text), std::string::npos) << body(r);
  }
}

// The root goes out as a fixed reply (without the handler's coroutine) only to callers the read
// rule lets in, and is the very reply the handler's own path gives.
TEST(ManagementApiRoutes, RootIsAFixedReplyOnlyForCallersTheReadRuleLetsIn) {
  Env env;
  auto handler = api::make_api_handler(env.ctx);
  const auto* prepared = dynamic_cast<const http::PreparedReplies*>(handler.get());
  ASSERT_NE(prepared, nullptr);
  auto request = [](std::string method, std::string path, const char* authorization) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.remote_addr = {"10.9.9.9", 1};
    if (authorization) r.headers["authorization"] = authorization;
    return r;
  };
  const HttpResponse own = env.call("GET", "/");
  const auto* fixed = prepared->prepared_reply(request("GET", "/", nullptr));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ((*fixed)->status, own.status);
  EXPECT_EQ((*fixed)->headers, own.headers);
  EXPECT_EQ(body(**fixed), body(own));
  EXPECT_NE(prepared->prepared_reply(request("GET", "", nullptr)), nullptr);
  EXPECT_EQ(prepared->prepared_reply(request("POST", "/", nullptr)), nullptr);
  EXPECT_EQ(prepared->prepared_reply(request("GET", "/streams", nullptr)), nullptr);

  sdk::http::GuardSettings login;
  login.enable_login = true;
  login.username = "admin";
  login.password = "s";
  env.ctx->access.guard = sdk::http::make_access_guard(login);
  EXPECT_EQ(prepared->prepared_reply(request("GET", "/", nullptr)), nullptr);
  EXPECT_EQ(prepared->prepared_reply(request("GET", "/", "Basic YWRtaW46eA==")), nullptr);
  EXPECT_NE(prepared->prepared_reply(request("GET", "/", "Basic YWRtaW46cw==")), nullptr);
}

TEST(ManagementApiRoutes, LoginGuardsEverythingIncludingTheHandOff) {
  Env env;
  int handed = 0;
  sdk::http::GuardSettings login;
  login.enable_login = true;
  login.username = "admin";
  login.password = "s";
  env.ctx->access.guard = sdk::http::make_access_guard(login);
  env.ctx->bridge = [&handed](BridgeCall) -> boost::asio::awaitable<std::optional<HttpResponse>> {
    ++handed;
    co_return std::nullopt;
  };
  EXPECT_EQ(env.call("GET", "/").status, 401);
  EXPECT_EQ(env.call("GET", "/other").status, 401);
  EXPECT_EQ(handed, 0);

  HttpRequest req;
  req.method = "GET";
  req.path = "/other";
  req.remote_addr = {"10.9.9.9", 1};
  req.headers["authorization"] = "Basic YWRtaW46cw==";
  auto r = boost::asio::co_spawn(env.io, api::handle_api_request(env.ctx, req), boost::asio::use_future).get();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(handed, 1);
  auto k = api::make_keyframe_handler(env.mgr, env.ctx->access);
  HttpRequest kr;
  kr.method = "GET";
  kr.path = "/live/x";
  EXPECT_EQ(boost::asio::co_spawn(env.io, k->handle(kr), boost::asio::use_future).get().status, 401);
}

TEST(ManagementApiRoutes, UnmatchedPathsGoToTheBridgeUnchanged) {
  Env env;
  BridgeCall seen;
  env.ctx->bridge = [&seen](BridgeCall c) -> boost::asio::awaitable<std::optional<HttpResponse>> {
    seen = c;
    if (c.path == "/served") co_return HttpResponse::ok().with_text("from bridge");
    co_return std::nullopt;
  };
  auto r = env.call("POST", "/served", "{\"a\":1}", "127.0.0.1", "x=1");
  EXPECT_EQ(body(r), "from bridge");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.query, std::optional<std::string>("x=1"));
  EXPECT_EQ(seen.body, "{\"a\":1}");
  r = env.call("DELETE", "/unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body(r), "API endpoint not found");
}

TEST(ManagementApiBody, StrictReaderCases) {
  const api::BodyShape shape{"R",
                           {{"name", api::FieldKind::String, true, false},
                            {"n", api::FieldKind::U64, false, true},
                            {"on", api::FieldKind::Bool, false, false}}};
  struct Case {
    const char* text;
    const char* result;  // the members read, or the start of the error
  };
  const Case cases[] = {
      {R"({"name":"a","other":[1]})", R"({"name":"a"})"},
      {R"({"name":"a","n":null})", R"({"name":"a"})"},
      {R"(["a",7,true])", R"({"n":7,"name":"a","on":true})"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"n":1})", "missing field `name`"},
      {R"({"name":"a","on":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","n":-1})", "invalid type: integer `-1`, expected u64"},
      {R"({"name":"a","n":2.5})", "invalid type: floating point"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column"},
      {R"({"name":)", "syntax error"},
      {R"(["a",1,true,4])", "trailing characters"},
      {R"(7)", "invalid type: integer `7`, expected struct R"},
      {R"({"name":"a","n":1e400})", "number out of range at line 1 column"},  // thrown past the reader once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = api::read_body(c.text, shape);
    if (auto* j = std::get_if<json>(&r))
      EXPECT_EQ(j->dump(), c.result);
    else
      EXPECT_TRUE(std::get<std::string>(r).starts_with(c.result)) << std::get<std::string>(r);
  }
  EXPECT_NE(std::get<std::string>(api::read_body("{\n\"n\":1}", shape)).find("at line 2 column"), std::string::npos);
}

TEST(ManagementApiProxy, IdsProtocolsAndTimes) {
  EXPECT_EQ(api::parse_proxy_id("+7"), 7u);
  EXPECT_EQ(api::parse_proxy_id("007"), 7u);
  EXPECT_EQ(api::parse_proxy_id("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-7", "7a", "++7", "18446744073709551616", "7/"})
    EXPECT_FALSE(api::parse_proxy_id(bad)) << bad;
  EXPECT_EQ(api::detect_stream_protocol("rtmp://h/a"), ms::ProxyProtocol::Rtmp);
  EXPECT_EQ(api::detect_stream_protocol("http://h/a.m3u8"), ms::ProxyProtocol::Hls);
  EXPECT_EQ(api::detect_stream_protocol("https://h/a.mp4"), ms::ProxyProtocol::Mp4);
  EXPECT_EQ(api::detect_stream_protocol("http://h/a"), ms::ProxyProtocol::Flv);
  EXPECT_EQ(api::detect_stream_protocol("srt://h:1"), ms::ProxyProtocol::Srt);
  for (const char* none : {"live/x", "udp://h:1", "RTMP://h/a"}) EXPECT_FALSE(api::detect_stream_protocol(none)) << none;
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1700000000)};
  EXPECT_EQ(api::rfc3339_utc(t), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(api::rfc3339_utc(t + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
  EXPECT_EQ(api::rfc3339_utc(t + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(api::rfc3339_utc(t + nanoseconds(5)), "2023-11-14T22:13:20.000000005+00:00");
}

TEST(ManagementApiProxy, StartRunsAPullerAndStopEndsIt) {
  Env env;
  auto registry = std::make_shared<manager::ServiceRegistry>();
  auto factory = std::make_shared<FakeFactory>();
  registry->register_puller_factory(factory);
  auto runner = std::make_shared<ms::ProxyRunner>(env.mgr->proxies(), registry, env.mgr, env.io.get_executor());
  env.mgr->proxies().set_runner(runner);

  auto r = env.call("POST", "/pull-proxy/add", R"({"name":"p","url":"rtmp://127.0.0.1:1/live/a","stream_path":"live/b"})");
  ASSERT_EQ(r.status, 201) << body(r);
  const auto id = data(r)["id"].get<std::uint64_t>();
  EXPECT_EQ(data(r)["status"], "connecting");
  ASSERT_TRUE(eventually([&] { return factory->last && factory->last->running.load(); }));
  EXPECT_EQ(factory->last->path, "live/b");

  EXPECT_EQ(env.call("POST", "/pull-proxy/update/" + std::to_string(id), "{}").status, 409);
  auto list_status = [&] { return data(env.call("GET", "/proxy/pull/list"))[0]["status"].get<int>(); };
  // Connecting until the puller has published its stream; active while the stream is there.
  EXPECT_EQ(list_status(), 3);
  ASSERT_TRUE(env.mgr->publish("live/b").ok());
  EXPECT_TRUE(eventually([&] { return list_status() == 1; }));
  // The stream unpublished from elsewhere: the puller is stopped and the entry waits to reconnect.
  auto first = factory->last;
  ASSERT_TRUE(env.mgr->unpublish("live/b"));
  EXPECT_TRUE(eventually([&] { return !first->running.load(); }));
  EXPECT_TRUE(eventually([&] { return list_status() == 5; }));
  EXPECT_TRUE(runner->running(id));

  auto puller = factory->last;
  r = env.call("POST", "/pull-proxy/stop/" + std::to_string(id));
  EXPECT_EQ(data(r)["status"], "stopped");
  EXPECT_FALSE(puller->running.load());  // stop waited for the task
  EXPECT_FALSE(runner->running(id));
  EXPECT_EQ(data(env.call("GET", "/proxy/pull/list"))[0]["status"], 0);

  r = env.call("POST", "/pull-proxy/update/" + std::to_string(id), R"({"reconnect":false,"reconnect_interval":9})");
  EXPECT_EQ(data(r)["updated_fields"], json::array({"reconnect", "reconnect_interval"}));

  // Without reconnecting, a failing source leaves the entry in the error state.
  factory->fail = true;
  r = env.call("POST", "/pull-proxy/start/" + std::to_string(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(eventually([&] { return data(env.call("GET", "/proxy/pull/list"))[0]["status"] == 2; }));

  factory->fail = false;
  env.call("POST", "/pull-proxy/start/" + std::to_string(id));
  ASSERT_TRUE(eventually([&] { return factory->last->running.load(); }));
  r = env.call("POST", "/pull-proxy/delete/" + std::to_string(id));
  EXPECT_EQ(data(r), json({{"deleted", true}, {"id", id}, {"stopped", true}}));
  EXPECT_FALSE(factory->last->running.load());
}

TEST(ManagementApiProxy, UrlsNoPullerServesAreRefused) {
  Env env;
  for (const char* url : {"gopher://127.0.0.1/x", "file:/etc/passwd", "file:///etc/passwd", "live/a", "rtmp://", "::::"}) {
    const json pull{{"name", "p"}, {"url", url}, {"stream_path", "live/b"}};
    auto r = env.call("POST", "/pull-proxy/add", pull.dump());
    EXPECT_EQ(r.status, 400) << url << " " << body(r);
    EXPECT_NE(body(r).find("Unsupported URL"), std::string::npos) << body(r);
    const json admin{{"name", "p"}, {"pullURL", url}};
    EXPECT_EQ(env.call("POST", "/proxy/pull/add", admin.dump()).status, 400) << url;
    const json push{{"name", "p"}, {"source_path", "live/b"}, {"target_url", url}};
    EXPECT_EQ(env.call("POST", "/push-proxy/add", push.dump()).status, 400) << url;
  }
  EXPECT_EQ(data(env.call("GET", "/proxy/pull/list")), json::array());
  EXPECT_EQ(data(env.call("GET", "/proxy/push/list")), json::array());
  auto r = env.call("POST", "/pull-proxy/add",
                    R"({"name":"p","url":"rtmp://127.0.0.1:1/live/a","stream_path":"live/b","auto_start":false})");
  ASSERT_EQ(r.status, 201) << body(r);
  const auto id = data(r)["id"].get<std::uint64_t>();
  EXPECT_EQ(env.call("POST", "/pull-proxy/update/" + std::to_string(id), R"({"url":"gopher://h/x"})").status, 400);
  EXPECT_EQ(data(env.call("GET", "/proxy/pull/list"))[0]["pullURL"], "rtmp://127.0.0.1:1/live/a");
}

// A failure that another attempt would only meet again ends the entry in the error state with
// its reason; a passing one keeps it reconnecting. The reason shows no secret of the URL.
TEST(ManagementApiProxy, PermanentFailuresStopTheRetries) {
  struct Case {
    const char* error;
    bool permanent;
  } cases[] = {
      {"FLV puller error: Invalid request: HTTP status 404", true},
      {"RTSP puller error: Authentication failed", true},
      {"RTSP puller error: Protocol error: DESCRIBE failed: 401", true},
      {"HLS puller error: Playlist not found: HTTP 403 Forbidden", true},
      {"connection refused", false},
      {"FLV puller error: Invalid request: HTTP status 503", false},
  };
  for (const auto& c : cases) {
    Env env;
    auto registry = std::make_shared<manager::ServiceRegistry>();
    auto factory = std::make_shared<FakeFactory>();
    factory->fail = true;
    factory->error = std::string(c.error) + " (rtmp://cam:topsecret@127.0.0.1:1/live/a?token=t0ken)";
    registry->register_puller_factory(factory);
    auto runner = std::make_shared<ms::ProxyRunner>(env.mgr->proxies(), registry, env.mgr, env.io.get_executor());
    env.mgr->proxies().set_runner(runner);
    auto r = env.call("POST", "/pull-proxy/add",
                      R"({"name":"p","url":"rtmp://cam:topsecret@127.0.0.1:1/live/a?token=t0ken","stream_path":"live/b","reconnect_interval":1})");
    ASSERT_EQ(r.status, 201) << body(r);
    const auto id = data(r)["id"].get<std::uint64_t>();
    auto row = [&] { return data(env.call("GET", "/proxy/pull/list"))[0]; };
    const int want = c.permanent ? 2 : 5;
    ASSERT_TRUE(eventually([&] { return row()["status"] == want; })) << c.error << ": " << row().dump();
    const std::string shown = row().dump();
    EXPECT_NE(row()["lastError"].get<std::string>().find(c.error), std::string::npos) << shown;
    EXPECT_EQ(shown.find("topsecret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("t0ken"), std::string::npos) << shown;
    if (c.permanent) {
      EXPECT_TRUE(eventually([&] { return !runner->running(id); })) << c.error;
      const int attempts = factory->created.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(factory->created.load(), attempts) << c.error;
      EXPECT_EQ(row()["status"], 2) << c.error;
    }
    (void)env.call("POST", "/pull-proxy/delete/" + std::to_string(id));
    env.mgr->proxies().set_runner(nullptr);
  }
}

// Each form a URL carries a secret in, through the pull list's URL and its last error.
TEST(ManagementApiProxy, ListsShowNoSecretOfAnyForm) {
  Env env;
  auto registry = std::make_shared<manager::ServiceRegistry>();
  auto factory = std::make_shared<FakeFactory>();
  factory->fail = true;
  registry->register_puller_factory(factory);
  // Every URL is pulled as RTMP; the others only let their schemes be added.
  for (const char* other : {"rtsp", "srt", "http-flv"}) {
    auto alias = std::make_shared<FakeFactory>();
    alias->name = other;
    registry->register_puller_factory(alias);
  }
  auto runner = std::make_shared<ms::ProxyRunner>(env.mgr->proxies(), registry, env.mgr, env.io.get_executor());
  env.mgr->proxies().set_runner(runner);
  int n = 0;
  for (const auto& secret : sdk::testing::kSecretUrls) {
    if (!sdk::testing::well_formed(secret)) continue;  // refused as no URL
    const std::string url(secret.url);
    factory->error = "IO error: " + url + ": Connection refused";
    const std::string name = "p" + std::to_string(n++);
    const json add{{"name", name}, {"url", url}, {"stream_path", "live/" + name}, {"type", "Rtmp"}, {"reconnect", false}};
    auto r = env.call("POST", "/pull-proxy/add", add.dump());
    ASSERT_EQ(r.status, 201) << body(r);
    ASSERT_TRUE(eventually([&] {
      for (const auto& row : data(env.call("GET", "/proxy/pull/list")))
        if (row["name"] == name) return row["status"] == 2;
      return false;
    })) << url;
    const std::string list = body(env.call("GET", "/proxy/pull/list"));
    EXPECT_NE(list.find("Connection refused"), std::string::npos) << list;
    EXPECT_EQ(list.find(secret.secret), std::string::npos) << list;
  }
  env.mgr->proxies().set_runner(nullptr);
}

// A URL no registered puller takes is refused at the add, and the refusal names what is taken.
TEST(ManagementApiProxy, AddRefusesWhatNoPullerServes) {
  Env env;
  auto registry = std::make_shared<manager::ServiceRegistry>();
  registry->register_puller_factory(std::make_shared<FakeFactory>());
  auto runner = std::make_shared<ms::ProxyRunner>(env.mgr->proxies(), registry, env.mgr, env.io.get_executor());
  env.mgr->proxies().set_runner(runner);
  struct Case {
    const char* url;
    const char* type;  // none: detected from the URL
    int status;
  };
  const Case cases[] = {
      {"srt://127.0.0.1:9000?streamid=x", nullptr, 400},
      {"rtsp://127.0.0.1:1/x", nullptr, 400},
      {"http://127.0.0.1:1/live/x.flv", nullptr, 400},
      {"rtmp://127.0.0.1:1/live/x", "Rtsp", 400},
      {"rtmp://127.0.0.1:1/live/x", nullptr, 201},
      {"rtmps://127.0.0.1:1/live/y", nullptr, 201},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "a" + std::to_string(n++);
    json add{{"name", name}, {"url", c.url}, {"stream_path", "live/" + name}, {"auto_start", false}};
    if (c.type) add["type"] = c.type;
    auto r = env.call("POST", "/pull-proxy/add", add.dump());
    EXPECT_EQ(r.status, c.status) << c.url << " " << body(r);
    if (c.status == 400) {
      const auto message = json::parse(body(r))["message"].get<std::string>();
      if (!c.type) EXPECT_NE(message.find("a proxy takes an rtmp or rtmps URL with a host"), std::string::npos) << message;
      else EXPECT_NE(message.find("no puller for protocol 'rtsp'"), std::string::npos) << message;
    }
  }
  std::size_t stored = 0;
  for (const auto& row : data(env.call("GET", "/proxy/pull/list"))) stored += row.is_object() ? 1 : 0;
  EXPECT_EQ(stored, 2u);
  env.mgr->proxies().set_runner(nullptr);
}

TEST(ManagementApiProxy, StartWithoutAFactoryFails) {
  Env env;
  // Added while no runner judged it; by the start its puller is gone.
  auto r = env.call("POST", "/proxy/pull/add", R"({"name":"p","pullURL":"rtsp://127.0.0.1:1/x"})");
  const auto id = data(r)["id"].get<std::uint64_t>();
  auto runner = std::make_shared<ms::ProxyRunner>(env.mgr->proxies(), std::make_shared<manager::ServiceRegistry>(),
                                                      env.mgr, env.io.get_executor());
  env.mgr->proxies().set_runner(runner);
  r = env.call("POST", "/pull-proxy/start/" + std::to_string(id));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(body(r).find("Failed to start proxy: "), std::string::npos) << body(r);
  EXPECT_EQ(data(env.call("GET", "/proxy/pull/list"))[0]["status"], 0);
}

TEST(ManagementApiConfigFile, ReplacesWholeWithBackupUnderConcurrency) {
  Env env;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ostrivel-api-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto file = (dir / "c.yaml").string();
  { std::ofstream(file) << "old: 1\n"; }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("OSTRIVEL_CONFIG", file.c_str(), 1);

  auto r = env.call("POST", "/config/file", R"({"content":"a: 1\n"})");
  ASSERT_EQ(r.status, 200) << body(r);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(slurp(file), "a: 1\n");
  const auto backup = data(r)["backup_path"].get<std::string>();
  EXPECT_TRUE(backup.starts_with(file + ".bak."));
  EXPECT_EQ(slurp(backup), "old: 1\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(data(r)["reloaded"], false);

  EXPECT_EQ(body(env.call("POST", "/config/file", R"({"content":"- 1\n"})")),
            R"({"code":400,"message":"Config must be a YAML mapping"})");
  EXPECT_EQ(env.call("POST", "/config/file", R"({"reload":true})").status, 400);

  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) bodies.push_back("key" + std::to_string(i) + ": " + std::string(20000, 'a' + i % 26) + "\n");
  std::vector<std::thread> posters;
  for (int i = 0; i < 20; ++i)
    posters.emplace_back([&, i] { env.call("POST", "/config/file", json{{"content", bodies[i]}}.dump()); });
  for (auto& t : posters) t.join();
  const auto final_text = slurp(file);
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), final_text), bodies.end());
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos);
  ::unsetenv("OSTRIVEL_CONFIG");
  fs::remove_all(dir);
}

// What killed saves leave beside the file: their temporaries, removed at the next start when they
// are older than it; other files and newer temporaries stay.
TEST(ManagementApiConfigFile, StaleTemporariesAreRemovedAtStart) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ostrivel-api-tmp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto file = (dir / "c.yaml").string();
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {"c.yaml.tmp.Ab12Cd", true, true},     {"c.yaml.tmp.zzzzzz", true, true},
      {"c.yaml.tmp.Ab12Cd7", true, false},   {"c.yaml.tmp.Ab-2Cd", true, false},
      {"c.yaml.bak.20240501_120000", true, false}, {"c.yaml", true, false},
      {"d.yaml.tmp.Ab12Cd", true, false},    {"c.yaml.tmp.Xy98Zw", false, false},
  };
  const auto start = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "x";
    if (c.old) fs::last_write_time(dir / c.name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    else fs::last_write_time(dir / c.name, fs::file_time_type::clock::now() + std::chrono::minutes(1));
  }
  EXPECT_EQ(api::remove_stale_config_temporaries(file, start), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  fs::remove_all(dir);
}

// A backup takes the next free name of its second and is whole under it: a name already taken
// (here by a stray file) is skipped, not overwritten, and no temporary stays.
TEST(ManagementApiConfigFile, BackupSkipsATakenNameAndLeavesNoTemporary) {
  Env env;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ostrivel-api-bak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto file = (dir / "c.yaml").string();
  const std::string old_text = "old: " + std::string(300000, 'o') + "\n";
  { std::ofstream(file) << old_text; }
  ::setenv("OSTRIVEL_CONFIG", file.c_str(), 1);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // Every name of the next two seconds already has its first file.
  for (int d = 0; d < 3; ++d) {
    const std::time_t t = std::time(nullptr) + d;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    std::ofstream(file + ".bak." + stamp) << "taken";
  }
  auto r = env.call("POST", "/config/file", R"({"content":"a: 1\n"})");
  ASSERT_EQ(r.status, 200) << body(r);
  const auto backup = data(r)["backup_path"].get<std::string>();
  EXPECT_TRUE(backup.ends_with(".1")) << backup;
  EXPECT_EQ(slurp(backup), old_text);
  std::size_t taken = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
    if (e.path().string() != backup && e.path().string().find(".bak.") != std::string::npos) {
      EXPECT_EQ(slurp(e.path().string()), "taken");
      ++taken;
    }
  }
  EXPECT_EQ(taken, 3u);
  ::unsetenv("OSTRIVEL_CONFIG");
  fs::remove_all(dir);
}

TEST(ManagementApiKeyframe, RefusalsBeforeAnyFrame) {
  Env env;
  EXPECT_EQ(api::get_keyframe_annexb(*env.mgr, "HEAD", "/live/x").status, 405);
  EXPECT_EQ(api::get_keyframe_annexb(*env.mgr, "GET", "/").status, 400);
  auto r = api::get_keyframe_annexb(*env.mgr, "GET", "/live/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body(r), "Stream not found");
}

namespace {
// The server's own resolver over a configuration with global keys and one plugin key.
std::shared_ptr<ms::ConfigResolver> real_resolver() {
  auto mgr = std::make_shared<ostrivel::config::ConfigManager>();
  auto doc = ostrivel::yaml::parse(
      "global:\n  enable_auth: true\n  publish:\n    key: gk\n  subscribe:\n    key: gs\nrtmp:\n  publish:\n    key: pk\n");
  EXPECT_TRUE(doc.ok());
  EXPECT_TRUE(mgr->load_document(doc.value()).ok());
  return ms::make_config_resolver(std::make_shared<ostrivel::config::UnifiedConfig>(mgr));
}
}  // namespace

TEST(ManagementApiStream, ChecksAndAcknowledgementsOnALiveStream) {
  Env env;
  auto pub = env.mgr->publish_as_plugin("live/test", "rtmp");
  ASSERT_TRUE(pub.ok());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"POST", "/stream/speed/live%2Ftest", R"({"speed":2})", 200, R"("message":"not implemented")"},
      {"POST", "/stream/speed/live%2Ftest", R"({"speed":3})", 400, "Invalid speed. Valid values: 0.5, 1.0, 2.0, 4.0, 8.0"},
      {"POST", "/stream/speed/live%2Fnone", R"({"speed":0.5})", 404, "Stream not found: live/none"},
      {"POST", "/stream/speed/live%2Ftest", R"({})", 400, "Invalid JSON: missing field `speed`"},
      {"POST", "/stream/seek/live%2Ftest", R"({"time":"2026-02-03T10:30:00.250+01:00"})", 200, R"("seek_to":1770111000250)"},
      {"POST", "/stream/seek/live%2Ftest", R"({"time":"2026-02-30T10:30:00Z"})", 400, "Invalid time format"},
      {"POST", "/stream/seek/live%2Ftest", R"({})", 400, "Either timestamp or time is required"},
      {"POST", "/subscriber/stop/live_test_7", "", 200, R"("stopped":false)"},
      {"POST", "/subscriber/stop/zzz", "", 404, "Subscriber not found: zzz"},
      {"GET", "/subscribers/live%2Ftest?x", "", 200, R"("data":[])"},
      {"GET", "/subscribers/", "", 400, "Missing stream path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::string p = c.path;
    auto r = env.call(c.method, p, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(body(r).find(c.text), std::string::npos) << body(r);
  }
  EXPECT_EQ(body(env.call("POST", "/videotrack/snap/live/test")), "Video track not found");
  EXPECT_EQ(body(env.call("GET", "/audiotrack/snap/live/none")), "Stream not found");
  pub.value()->write()->add_video_track();
  auto snap = env.call("POST", "/videotrack/snap/live/test");
  ASSERT_EQ(snap.status, 200) << body(snap);
  auto sj = json::parse(body(snap));
  EXPECT_EQ(sj["is_ready"], false);
  EXPECT_TRUE(sj["snapshot"]["frames"].is_array());
  EXPECT_TRUE(sj["stats"].contains("fps"));
  EXPECT_EQ(body(api::get_keyframe_annexb(*env.mgr, "GET", "/live/test")), "Video track not ready");
  auto info = json::parse(body(env.call("GET", "/stream/info/live%2Ftest")));
  EXPECT_EQ(info["path"], "live/test");
}

TEST(ManagementApiStream, SecretSignsKeyPathAndExpiry) {
  Env env;
  EXPECT_EQ(body(env.call("GET", "/secret/publish/live/a", "", "127.0.0.1", "expire=abc")),
            "invalid input: config manager not available");
  auto resolver = real_resolver();
  // A plugin section silent on the switch does not open what the global configuration closes.
  ASSERT_TRUE(resolver->plugin_auth("rtmp"));
  EXPECT_TRUE(resolver->plugin_auth("rtmp")->enable_auth);
  EXPECT_EQ(resolver->plugin_auth("rtmp")->publish_key, "pk");
  EXPECT_EQ(resolver->plugin_auth("rtmp")->subscribe_key, "gs");
  env.mgr->set_config_resolver(resolver);
  auto r = env.call("GET", "/secret/publish/live/a", "", "127.0.0.1", "expire=ABC&plugin=rtmp");
  ASSERT_EQ(r.status, 200) << body(r);
  EXPECT_EQ(data(r)["secret"], ms::md5_hex("pklive/aABC"));
  EXPECT_EQ(data(r)["expire"], "ABC");
  // No plugin named, or a plugin without a key of its own: the global keys.
  r = env.call("GET", "/secret/subscribe/live%2Fa%20b", "", "127.0.0.1", "expire=1f");
  ASSERT_EQ(r.status, 200) << body(r);
  EXPECT_EQ(data(r)["secret"], ms::md5_hex("gslive/a b1f"));
  r = env.call("GET", "/secret/publish/live/a", "", "127.0.0.1", "expire=1f");
  EXPECT_EQ(data(r)["secret"], ms::md5_hex("gklive/a1f"));
  r = env.call("GET", "/secret/subscribe/live/a", "", "127.0.0.1", "expire=1f&plugin=rtmp");
  EXPECT_EQ(data(r)["secret"], ms::md5_hex("gslive/a1f"));
  // Minting a secret is an act: from outside the host it is refused without the login.
  EXPECT_EQ(env.call("GET", "/secret/publish/live/a", "", "10.1.2.3", "expire=1f").status, 403);
  EXPECT_EQ(body(env.call("GET", "/secret/Publish/live/a")), "Invalid auth type, expected publish|subscribe");
  EXPECT_EQ(body(env.call("GET", "/secret/publish/live/a", "", "127.0.0.1", "expire=xyz")),
            "Invalid expire, expected hex unix timestamp");
  EXPECT_EQ(body(env.call("GET", "/secret/publish")), "Missing stream path");

  HttpRequest req;
  req.method = "GET";
  req.path = "/secret/publish/live/a";
  req.remote_addr = {"127.0.0.1", 1};
  req.headers["Authorization"] = "Bearer anything";
  auto refused = boost::asio::co_spawn(env.io, api::handle_api_request(env.ctx, req), boost::asio::use_future).get();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(body(refused), "Invalid authorization header");
}

TEST(ManagementApiAddresses, TemplatesFollowTheListeners) {
  ApiContext ctx;
  ctx.server_port = 8180;
  ctx.webtransport_port = 4433;
  ctx.plugin_ports["hls"] = 9000;
  ctx.listeners = {{"RTMP", "0.0.0.0:1936", "tcp", "active"}, {"SRT", "0.0.0.0:6000", "udp", "active"},
                   {"RTSP", "0.0.0.0:x", "tcp", "active"}, {"RTSP", "0.0.0.0:8554", "tcp", "active"}};
  using V = std::vector<std::string>;
  auto a = api::build_plugin_addresses("rtmp", ctx);
  EXPECT_EQ(a.first, V{"rtmp://{hostName}:1936/{streamPath}"});
  EXPECT_EQ(a.second, a.first);
  EXPECT_EQ(api::build_plugin_addresses("rtsp", ctx).first, V{"rtsp://{hostName}/{streamPath}"});
  EXPECT_EQ(api::build_plugin_addresses("srt", ctx).second, V{"srt://{hostName}:6000?streamid=subscribe:/{streamPath}"});
  EXPECT_EQ(api::build_plugin_addresses("flv", ctx).second,
            (V{"http://{hostName}:8180/flv/{streamPath}", "ws://{hostName}:8180/flv/{streamPath}"}));
  EXPECT_EQ(api::build_plugin_addresses("hls", ctx).second, V{"http://{hostName}:9000/hls/{streamPath}.m3u8"});
  EXPECT_EQ(api::build_plugin_addresses("webtransport", ctx).first,
            V{"https://{hostName}:4433/webtransport/push/{streamPath}"});
  // Nothing plays over WebTransport: no play address; the configured listener's port is used.
  EXPECT_TRUE(api::build_plugin_addresses("webtransport", ctx).second.empty());
  ctx.listeners.push_back({"WEBTRANSPORT", "127.0.0.1:7443", "udp", "active"});
  EXPECT_EQ(api::build_plugin_addresses("webtransport", ctx).first,
            V{"https://{hostName}:7443/webtransport/push/{streamPath}"});
  ctx.listeners.pop_back();
  EXPECT_TRUE(api::build_plugin_addresses("gb28181", ctx).first.empty());
  ctx.plugins = {{"HttpFlv", "1", "d", std::nullopt, 0}};
  auto j = api::plugin_entries_to_json(ctx);
  EXPECT_EQ(j[0]["name"], "HttpFlv");
  EXPECT_EQ(j[0]["disabled"], true);
  EXPECT_EQ(j[0]["playAddr"].size(), 2u);
}

namespace {
struct FakePusherFactory final : sdk::PusherFactory {
  std::atomic<int> running{0};
  std::string protocol() const override { return "rtmp"; }
  boost::asio::awaitable<Result<void, codec::MediaError>> create_pusher(std::string, std::string, json,
                                                                        std::shared_ptr<sdk::StreamManager>,
                                                                        async::CancellationToken cancel) override {
    ++running;
    co_await cancel.cancelled();
    --running;
    co_return Result<void, codec::MediaError>{};
  }
  bool supports(std::string_view) const override { return true; }
};
}  // namespace

TEST(ManagementApiProxy, PushProxiesRunOnlyWithAPusher) {
  Env env;
  auto registry = std::make_shared<manager::ServiceRegistry>();
  auto runner = std::make_shared<ms::ProxyRunner>(env.mgr->proxies(), registry, env.mgr, env.io.get_executor());
  env.mgr->proxies().set_runner(runner);
  auto r = env.call("POST", "/push-proxy/add", R"({"name":"q","source_path":"live/a","target_url":"rtmp://127.0.0.1:1/x"})");
  ASSERT_EQ(r.status, 201) << body(r);
  EXPECT_EQ(data(r)["status"], "offline");  // nothing could push it
  const auto id = std::to_string(data(r)["id"].get<std::uint64_t>());
  r = env.call("POST", "/push-proxy/start/" + id);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(body(r).find("Failed to start proxy: "), std::string::npos);

  auto pusher = std::make_shared<FakePusherFactory>();
  registry->register_pusher_factory(pusher);
  EXPECT_EQ(data(env.call("POST", "/push-proxy/start/" + id))["status"], "active");
  ASSERT_TRUE(eventually([&] { return pusher->running.load() == 1; }));
  EXPECT_EQ(data(env.call("POST", "/push-proxy/stop/" + id))["status"], "stopped");
  EXPECT_EQ(pusher->running.load(), 0);
  EXPECT_EQ(data(env.call("GET", "/proxy/push/list"))[0]["status"], 0);
}
