// The plugins' guarded routes against the one guard, the plugins' rows of the guard's table:
// each plugin is built as the server builds it, its real routes (and the handlers it registers
// under its own prefix) are taken, and every one must have rows here, so a new route cannot go
// unchecked. An act is refused from outside the host without the login (403), from a foreign
// Origin, a foreign Host or another site (403) and, with the login on, without it (401); a read
// of users' data, rows, configuration or credentials needs the login when it is on and is
// refused for a foreign Host; an open read (what an app's viewers may see: live rooms, counts,
// templates) is open to all. The metrics report intake is the clients' own door (its key, when
// configured, is the report plugin's). Each refusal is also made on the request's head, before a
// body would be read, by what the route declares where it is registered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/loader.hpp"
#include "manager/stream/tests/test_support.hpp"
#include "plugin/builtin.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/head_rules.hpp"
#include "sdk/http/registrar.hpp"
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

// The prefix handlers a plugin registers, kept as the routes of its prefix.
class Registrar final : public sdk::http::HttpRegistrar {
 public:
  void register_handler(std::string prefix, std::shared_ptr<sdk::http::PluginHttpHandler> handler) override {
    sdk::PluginRoute r;
    r.path = std::move(prefix);
    r.handler = std::move(handler);
    r.any_method = true;
    routes.push_back(std::move(r));
  }
  void unregister_handler(std::string) override {}
  void register_websocket_handler(std::string, std::shared_ptr<sdk::http::WebSocketHandler>) override {}
  std::vector<sdk::PluginRoute> routes;
};

std::shared_ptr<const sdk::http::AccessGuard> guard(bool login) {
  sdk::http::GuardSettings s;
  s.enable_login = login;
  s.username = "admin";
  s.password = "s3cret";
  s.listen_ports = {8080};
  return sdk::http::make_access_guard(std::move(s));
}

enum Kind { Act, Read, Open };

struct Row {
  const char* plugin;
  const char* route;  // the registered route path
  const char* method;
  const char* path;   // below the route, as the server hands it to the handler
  const char* body;
  Kind kind;
  // Whether an admitted request may run here: it must change nothing outside the test (a body
  // that is refused, a stream that does not exist). Multicast discovery and the environment
  // check (a program started, ports bound) are only checked for their refusals.
  bool run_admitted = true;
};

const Row kRows[] = {
    {"mix", "api", "POST", "/launch", "{}", Act},
    {"mix", "api", "POST", "/update", "{}", Act},
    {"mix", "api", "POST", "/close", "", Act},
    {"mix", "api", "GET", "/list", "", Read},
    {"mix", "api", "GET", "/get?dst_stream_path=live/none", "", Read},
    {"snap", "", "GET", "/take/live/none", "", Act},
    {"snap", "", "POST", "/take/live/none", "", Act},
    {"snap", "", "GET", "/api/live/none", "", Act},
    {"snap", "", "DELETE", "/history", "", Act},
    {"snap", "", "GET", "/history", "", Read},
    {"snap", "", "GET", "/download/x.jpg", "", Read},
    {"transcode", "api", "POST", "/launch", "{}", Act},
    {"transcode", "api", "POST", "/close", "{}", Act},
    {"onvif", "api", "POST", "/discover", "", Act, false},
    {"onvif", "api", "POST", "/pull", "{}", Act},
    {"onvif", "api", "POST", "/stop", "{}", Act},
    {"onvif", "api", "GET", "/sources", "", Read},
    {"debug", "env", "GET", "/", "", Act, false},
    {"debug", "stats", "GET", "/", "", Read},
    {"debug", "config", "GET", "/", "", Read},
    {"debug", "memory", "GET", "/", "", Read},
    {"debug", "cpu", "GET", "/", "", Read},
    {"customer-service", "", "GET", "/sessions", "", Read},
    {"customer-service", "", "GET", "/sessions/none", "", Read},
    {"customer-service", "", "POST", "/sessions", "", Act},
    {"customer-service", "", "POST", "/sessions/none/assign", "", Act},
    {"customer-service", "", "DELETE", "/sessions/none", "", Act},
    {"customer-service", "", "GET", "/stats", "", Open},
    {"meeting", "api", "GET", "/rooms", "", Read},
    {"meeting", "api", "POST", "/rooms", "", Act},
    {"meeting", "api", "GET", "/rooms/none/users", "", Read},
    {"meeting", "api", "GET", "/rooms/none", "", Read},
    {"meeting", "api", "GET", "/room/none", "", Read},
    {"meeting", "api", "GET", "/stats", "", Open},
    {"meeting", "api", "POST", "/rooms/none/lock", "", Act},
    {"meeting", "api", "POST", "/rooms/none/unlock", "", Act},
    {"meeting", "api", "DELETE", "/rooms/none", "", Act},
    {"meeting", "api", "POST", "/control/mute", "", Act},
    {"meeting", "api", "GET", "/templates", "", Open},
    {"meeting", "api", "POST", "/templates", "", Act},
    {"meeting", "api", "GET", "/reservations", "", Read},
    {"meeting", "api", "POST", "/reservations", "", Act},
    {"meeting", "api", "DELETE", "/reservations/none", "", Act},
    {"report", "metrics", "POST", "/", "{}", Open},
    {"report", "metrics", "GET", "/none", "", Read},
    {"report", "metrics", "GET", "/none/none", "", Read},
    {"report", "rooms", "GET", "/", "", Read},
    {"report", "metrics/{room_id}", "GET", "/", "", Read},
    {"report", "metrics/{room_id}/{user_id}", "GET", "/", "", Read},
    {"report", "history/{room_id}", "GET", "/", "", Read},
    {"report", "history", "GET", "/none", "", Read},
    {"live", "", "GET", "/rooms", "", Open},
    {"live", "", "POST", "/rooms", "", Act},
    {"live", "", "GET", "/robots", "", Read},
    {"live", "", "GET", "/robots/none", "", Read},
    {"live", "", "GET", "/robots/files", "", Act},
    {"live", "", "POST", "/robots", "", Act},
    {"live", "", "DELETE", "/robots/none", "", Act},
    {"cluster", "cluster", "GET", "/api/servers", "", Read},
    {"cluster", "cluster", "GET", "/api/sessions", "", Read},
    {"cluster", "cluster", "GET", "/api/status/local", "", Read},
    {"cluster", "cluster", "GET", "/api/redirect/decision?stream_path=live/none", "", Read},
    {"cluster", "cluster", "POST", "/api/allocate/publish", "{}", Act},
    {"cluster", "cluster", "POST", "/api/allocate/play", "{}", Act},
    {"test", "test", "GET", "/", "", Read},
    {"test", "test", "GET", "/stress", "", Read},
    {"test", "test", "GET", "/integration", "", Read},
    {"test", "test", "GET", "/cases", "", Read},
    {"test", "test", "GET", "/api/cases", "", Read},
    {"test", "test", "GET", "/api/stress/count", "", Read},
    {"test", "test", "POST", "/api/cases/execute", "", Act, false},
    {"test", "test", "POST", "/stop", "", Act},
    {"transcode", "api", "GET", "/config", "", Read},
    {"transcode", "api", "GET", "/list", "", Read},
    {"transcode", "api", "GET", "/exist?target=none", "", Open},
    // Recordings: starts and stops act, their lists and states are reads; the endpoint lists and
    // the players' media are open.
    {"mp4", "mp4", "GET", "/list", "", Read},
    {"mp4", "mp4", "GET", "/status/live/none", "", Read},
    {"mp4", "mp4", "GET", "/records", "", Read},
    {"mp4", "mp4", "GET", "/vod", "", Read},
    {"mp4", "mp4", "GET", "/vod/none.mp4", "", Open},
    {"mp4", "mp4", "POST", "/start/live/none", "", Act},
    {"mp4", "mp4", "POST", "/stop/live/none", "", Act},
    {"mp4", "", "GET", "/", "", Open},
    {"flv", "", "GET", "/record/list", "", Read},
    {"flv", "", "GET", "/record/records", "", Read},
    {"flv", "", "GET", "/record/status/live/none", "", Read},
    {"flv", "", "POST", "/record/start/live/none", "", Act},
    {"flv", "", "POST", "/record/stop/live/none", "", Act},
    {"flv", "", "GET", "/", "", Open},
    {"flv", "", "GET", "/live/none.flv", "", Open},
    {"hls", "hls", "GET", "/record/list", "", Read},
    {"hls", "hls", "GET", "/record/records", "", Read},
    {"hls", "hls", "GET", "/record/status/live/none", "", Read},
    {"hls", "hls", "POST", "/record/start/live/none", "", Act},
    {"hls", "hls", "POST", "/record/stop/live/none", "", Act},
    {"hls", "hls", "GET", "/live/none/index.m3u8", "", Open},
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
      {"test", json{{"ffmpeg_path", "/bin/false"}}},
      {"mp4", json{{"record_path", (dir / "mp4").string()}}},
      {"hls", json{{"output_dir", (dir / "hls").string()}, {"write_to_disk", false}}},
  });
  struct Peer {
    const char* name;
    bool login;
    const char* ip;
    const char* authorization;
    const char* origin;
    const char* host;
    const char* fetch_site;
    int act, read;  // the refusal expected (0: admitted); an open read is admitted for all
  };
  const Peer peers[] = {
      {"no login, outside", false, "10.1.2.3", "", "", "127.0.0.1:8080", "", 403, 0},
      {"no login, loopback, foreign origin", false, "127.0.0.1", "", "http://evil.example", "127.0.0.1:8080", "", 403, 0},
      {"no login, rebound name", false, "127.0.0.1", "", "http://evil.example:8080", "evil.example:8080", "", 403, 0},
      {"no login, image of another site", false, "127.0.0.1", "", "", "127.0.0.1:8080", "cross-site", 403, 0},
      {"login on, none given", true, "127.0.0.1", "", "", "127.0.0.1:8080", "", 401, 401},
      {"login on, right, foreign origin", true, "10.1.2.3", kRight, "http://evil.example", "127.0.0.1:8080", "", 403, 0},
      {"login on, right, rebound name", true, "127.0.0.1", kRight, "", "evil.example:8080", "", 403, 403},
      {"no login, loopback", false, "127.0.0.1", "", "", "127.0.0.1:8080", "same-origin", 0, 0},
      {"login on, right", true, "10.1.2.3", kRight, "", "localhost:8080", "", 0, 0},
  };

  mtest::Env env;
  std::set<const Row*> sent;  // every row is asked at least by the refused peers
  std::set<std::string> plugins;
  for (const auto& r : kRows) plugins.insert(r.plugin);
  // The prefixes a plugin registers itself are the server's own paths; its routes lie below its name.
  std::set<std::pair<std::string, std::string>> own_prefixes;
  for (const auto& name : plugins) {
    for (const auto& p : peers) {
      SCOPED_TRACE(name + ": " + p.name);
      std::shared_ptr<sdk::Plugin> plugin;
      for (PluginFactory make : builtin_plugin_factories())
        if (auto candidate = make(); candidate->name() == name) plugin = candidate;
      ASSERT_NE(plugin, nullptr);
      sdk::EngineContext ctx;
      const auto the_guard = guard(p.login);
      ctx.set_access_guard(the_guard);
      plugin->set_engine_context(ctx);
      bool ready = false;
      asio::co_spawn(
          env.io,
          [&]() -> asio::awaitable<void> {
            auto inited = co_await plugin->init(env.mgr, sections);
            EXPECT_TRUE(inited);
            ready = true;
          },
          asio::detached);
      env.io.restart();
      env.io.run_for(std::chrono::seconds(5));
      ASSERT_TRUE(ready);

      auto routes = plugin->routes();
      auto registrar = std::make_shared<Registrar>();
      plugin->register_http_handlers(registrar);
      for (auto& r : registrar->routes) {
        own_prefixes.emplace(name, r.path);
        routes.push_back(std::move(r));
      }
      ASSERT_FALSE(routes.empty());
      for (const auto& route : routes) {
        bool listed = false;
        for (const auto& row : kRows) listed = listed || (row.plugin == name && row.route == route.path);
        EXPECT_TRUE(listed) << "route " << name << "/" << route.path << " has no row";
      }
      for (const auto& row : kRows) {
        if (row.plugin != name) continue;
        const int want = row.kind == Act ? p.act : row.kind == Read ? p.read : 0;
        if (want == 0 && !row.run_admitted) continue;
        SCOPED_TRACE(std::string(row.method) + " " + row.route + row.path);
        sent.insert(&row);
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
        req.headers["host"] = p.host;
        if (*p.fetch_site) req.headers["sec-fetch-site"] = p.fetch_site;
        if (*p.authorization) req.headers["authorization"] = p.authorization;
        if (*p.origin) req.headers["origin"] = p.origin;
        // The same request judged on its head, as the server does before it reads a body: a
        // guarded route that does not declare its check there reads what anyone sends it.
        const auto on_head = sdk::http::refuse_on_head(*route->handler, *the_guard, req);
        if (want == 0) {
          EXPECT_FALSE(on_head.has_value()) << "refused on its head: " << on_head->status;
        } else if (!on_head) {
          ADD_FAILURE() << "not judged on its head: the body would be read before the " << want;
        } else {
          EXPECT_EQ(on_head->status, want) << on_head->body.to_string();
        }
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
  EXPECT_EQ(sent.size(), std::size(kRows));
  // The table, once held against the plugins' real routes, for the end-to-end walk over a running
  // server: "METHOD /plugin/route/path act|read|open" per line.
  if (const char* out = std::getenv("OSTRIVEL_ROUTE_TABLE"); out && !HasFailure()) {
    std::ofstream table(out);
    for (const auto& row : kRows) {
      const bool own = own_prefixes.count({row.plugin, row.route}) > 0;
      std::string path = own ? "" : "/" + std::string(row.plugin);
      if (*row.route) path += "/" + std::string(row.route);
      if (std::string_view(row.path) != "/") path += row.path;
      table << row.method << ' ' << path << ' ' << (row.kind == Act ? "act" : row.kind == Read ? "read" : "open")
            << '\n';
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrivel::plugin
