// The plugins' acting routes against the one guard, the plugins' rows of the guard's table:
// each plugin is built as the server builds it, its real routes are taken, and every route it
// registers must have rows here, so a new route cannot go unchecked. An act is refused from
// outside the host without the login (403), from a foreign Origin (403) and, with the login on,
// without it (401); a read is open without the login.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config/loader.hpp"
#include "manager/stream/tests/test_support.hpp"
#include "plugin/builtin.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/plugin/plugin.hpp"

namespace ostrivel::plugin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

constexpr const char* kRight = "Basic YWRtaW46czNjcmV0";  // admin:s3cret

class Sections final : public config::ConfigLoader {
 public:
  explicit Sections(std::map<std::string, json> s) : s_(std::move(s)) {}
  std::type_index type_identity() const override { return typeid(Sections); }
  std::optional<json> config_document() const override { return std::nullopt; }
  std::optional<json> get_plugin_config_json(std::string_view plugin) const override {
    auto it = s_.find(std::string(plugin));
    if (it == s_.end()) return std::nullopt;
    return it->second;
  }
  Result<void, codec::MediaError> register_default_config(std::string_view, std::string_view) override { return {}; }
  bool is_plugin_enabled(std::string_view) const override { return true; }
  config::CorsSettings cors_settings() const override { return {}; }
  std::any as_any() override { return this; }

 private:
  std::map<std::string, json> s_;
};

std::shared_ptr<const sdk::http::AccessGuard> guard(bool login) {
  sdk::http::GuardSettings s;
  s.enable_login = login;
  s.username = "admin";
  s.password = "s3cret";
  return sdk::http::make_access_guard(std::move(s));
}

struct Row {
  const char* plugin;
  const char* route;  // the registered route path
  const char* method;
  const char* path;   // below the route, as the server hands it to the handler
  const char* body;
  bool acts;
  // Whether an admitted request may run here: it must change nothing outside the test (a body
  // that is refused, a stream that does not exist). Multicast discovery and the environment
  // check (a program started, ports bound) are only checked for their refusals.
  bool run_admitted = true;
};

const Row kRows[] = {
    {"mix", "api", "POST", "/launch", "{}", true},
    {"mix", "api", "POST", "/update", "{}", true},
    {"mix", "api", "POST", "/close", "", true},
    {"mix", "api", "GET", "/list", "", false},
    {"mix", "api", "GET", "/get?dst_stream_path=live/none", "", false},
    {"snap", "", "GET", "/take/live/none", "", true},
    {"snap", "", "POST", "/take/live/none", "", true},
    {"snap", "", "GET", "/api/live/none", "", true},
    {"snap", "", "DELETE", "/history", "", true},
    {"snap", "", "GET", "/history", "", false},
    {"transcode", "api", "POST", "/launch", "{}", true},
    {"transcode", "api", "POST", "/close", "{}", true},
    {"onvif", "api", "POST", "/discover", "", true, false},
    {"onvif", "api", "POST", "/pull", "{}", true},
    {"onvif", "api", "POST", "/stop", "{}", true},
    {"onvif", "api", "GET", "/sources", "", false},
    {"debug", "env", "GET", "/", "", true, false},
    {"debug", "stats", "GET", "/", "", false},
    {"debug", "config", "GET", "/", "", false},
    {"debug", "memory", "GET", "/", "", false},
    {"debug", "cpu", "GET", "/", "", false},
};

TEST(PluginRoutesGuard, EveryActingRouteOfThePluginsAsksTheGuard) {
  char tmpl[] = "/tmp/plugin-guard-test.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  auto sections = std::make_shared<Sections>(std::map<std::string, json>{
      {"mix", json::parse(R"({"enable":true,"max_streams":4,"output_width":1920,"output_height":1080,"fps":30})")},
      {"snap", json{{"enable", true}, {"output_path", (dir / "snaps").string()}, {"ffmpeg_path", "/bin/false"}}},
      {"transcode", json{{"enable", true}}},
      {"onvif", json{{"discover_interval", 0}}},
      {"debug", json{{"enable", true}}},
  });
  struct Peer {
    const char* name;
    bool login;
    const char* ip;
    const char* authorization;
    const char* origin;
    int act, read;  // the refusal expected (0: admitted)
  };
  const Peer peers[] = {
      {"no login, outside", false, "10.1.2.3", "", "", 403, 0},
      {"no login, loopback, foreign origin", false, "127.0.0.1", "", "http://evil.example", 403, 0},
      {"login on, none given", true, "127.0.0.1", "", "", 401, 401},
      {"login on, right, foreign origin", true, "10.1.2.3", kRight, "http://evil.example", 403, 0},
      {"no login, loopback", false, "127.0.0.1", "", "", 0, 0},
      {"login on, right", true, "10.1.2.3", kRight, "", 0, 0},
  };

  mtest::Env env;
  std::set<std::string> plugins;
  for (const auto& r : kRows) plugins.insert(r.plugin);
  for (const auto& name : plugins) {
    for (const auto& p : peers) {
      SCOPED_TRACE(name + ": " + p.name);
      std::shared_ptr<sdk::Plugin> plugin;
      for (PluginFactory make : builtin_plugin_factories())
        if (auto candidate = make(); candidate->name() == name) plugin = candidate;
      ASSERT_NE(plugin, nullptr);
      sdk::EngineContext ctx;
      ctx.set_access_guard(guard(p.login));
      plugin->set_engine_context(ctx);
      bool ready = false;
      asio::co_spawn(
          env.io,
          [&]() -> asio::awaitable<void> {
            EXPECT_TRUE(co_await plugin->init(env.mgr, sections));
            ready = true;
          },
          asio::detached);
      env.io.restart();
      env.io.run_for(std::chrono::seconds(5));
      ASSERT_TRUE(ready);

      const auto routes = plugin->routes();
      ASSERT_FALSE(routes.empty());
      for (const auto& route : routes) {
        bool listed = false;
        for (const auto& row : kRows) listed = listed || (row.plugin == name && row.route == route.path);
        EXPECT_TRUE(listed) << "route " << name << "/" << route.path << " has no row";
      }
      for (const auto& row : kRows) {
        if (row.plugin != name) continue;
        const int want = row.acts ? p.act : p.read;
        if (want == 0 && !row.run_admitted) continue;
        SCOPED_TRACE(std::string(row.method) + " " + row.route + row.path);
        const sdk::PluginRoute* route = nullptr;
        for (const auto& r : routes)
          if (r.path == row.route) route = &r;
        ASSERT_NE(route, nullptr);
        HttpRequest req;
        req.method = row.method;
        const std::string target = row.path;
        const auto q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        req.remote_addr = {p.ip, 40000};
        req.headers["host"] = "127.0.0.1:8080";
        if (*p.authorization) req.headers["authorization"] = p.authorization;
        if (*p.origin) req.headers["origin"] = p.origin;
        if (*row.body) req.body = sdk::Bytes::copy_from(std::string(row.body));
        std::optional<HttpResponse> reply;
        asio::co_spawn(
            env.io,
            [&]() -> asio::awaitable<void> {
              auto op = route->handler->handle(std::move(req));
              reply = co_await std::move(op);
            },
            asio::detached);
        env.io.restart();
        env.io.run_for(std::chrono::seconds(5));
        ASSERT_TRUE(reply.has_value());
        if (want == 0) {
          EXPECT_TRUE(reply->status != 401 && reply->status != 403) << reply->status << " " << reply->body.to_string();
        } else {
          EXPECT_EQ(reply->status, want) << reply->body.to_string();
        }
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrivel::plugin
