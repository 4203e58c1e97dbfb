/*
 * Takes in metrics reports by POST and serves the collected figures per room and user as JSON.
 * Every route's handler runs answer(), which checks the API key, then either parses and stores a
 * report or passes a read through the access guard to read_reports(). All handlers share one
 * ReportShared with the plugin object: its lock covers the store, and auth_lock covers the
 * settings that init() and set_engine_context() write. Since handlers fetch those settings on each
 * request, later changes reach routes already built.
 */
#include "report/plugin.hpp"

#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_report {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using nlohmann::json;
const ostrivel::Logger log{"plugin_report"};

// The key a client presents: the X-API-Key header, whatever the letter case of its name.
const std::string* api_key_header(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    // The length test must come first: the loop below indexes nine characters of the name without
    // checking its end.
    if (name.size() != 9) continue;
    bool same = true;
    for (std::size_t i = 0; i < 9 && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) == "x-api-key"[i];
    }
    // The first matching header wins, and the pointer refers into req.headers, so it is good only
    // while the request lives.
    if (same) return &value;
  }
  return nullptr;
}

// Reads the room in place, so the caller must hold the store's lock until this returns.
json room_json(const RoomMetrics& room, const std::string& room_id, bool with_count) {
  json users = json::array();
  for (const auto& [id, u] : room.users) users.push_back(to_json(u));
  json out{{"aggregate", to_json(room.aggregate)}, {"room_id", room_id}};
  // The count has to be taken before users is moved into the reply on the next line.
  if (with_count) out["user_count"] = users.size();
  out["users"] = std::move(users);
  return out;
}

HttpResponse read_reports(const std::string& path, ReportShared& shared);

// The key check comes before the path and method are looked at, so with auth on, a caller without
// the key gets the same 401 for known and unknown paths. It is a plain function that never
// suspends, so no store lock is held across a co_await.
HttpResponse answer(const std::string& route_path, const HttpRequest& req, ReportShared& shared) {
  ReportAuth auth = shared.current_auth();
  if (auth.enable_auth) {
    // An empty configured key admits nobody.
    const std::string* key = api_key_header(req);
    // The order matters: the null test must precede the dereference of key.
    if (auth.api_key.empty() || !key || !ostrivel::base::same_secret(*key, auth.api_key)) {
      return HttpResponse::unauthorized();
    }
  }
  // Rebuilds the full path from the route and the rest of the request: route "metrics" with
  // "/r1/u1" gives "metrics/r1/u1", while "/" gives just "metrics".
  std::string path = req.path == "/" ? route_path : route_path + req.path;
  if (req.method == "POST") {
    if (path != "metrics") return HttpResponse::not_found();
    std::string_view body(req.body.data(), req.body.size());
    // Parsing happens before the lock is taken, so a large or malformed body does not hold up
    // readers of the store.
    auto report = parse_report(body);
    if (!report) return HttpResponse::bad_request().with_text("Invalid metrics report format");
    {
      std::unique_lock g(shared.lock);
      shared.store.add_report(std::move(*report));
    }
    return ostrivel::sdk::http::json_success(nullptr);
  }
  if (req.method != "GET") return HttpResponse::not_found();
  // Every read names rooms and users and gives out their stream figures.
  const auto guard = shared.current_guard();
  // The local guard serves both this check and the CORS step, so one reply cannot mix two guards
  // if set_engine_context() replaces it meanwhile.
  if (auto refusal = ostrivel::sdk::http::refuse_read(guard.get(), req)) return std::move(*refusal);
  auto reply = read_reports(path, shared);
  // Applied to whatever read_reports() returned, its 404 replies included.
  ostrivel::sdk::http::apply_guarded_cors(guard.get(), req, reply);
  return reply;
}

HttpResponse read_reports(const std::string& path, ReportShared& shared) {
  if (path == "rooms") {
    std::vector<std::string> ids;
    {
      // The ids are collected into a local vector, so the JSON is built after the lock is
      // released.
      std::shared_lock g(shared.lock);
      ids = shared.store.room_ids();
    }
    return ostrivel::sdk::http::json_success(ids);
  }
  constexpr std::string_view kMetrics = "metrics/";
  constexpr std::string_view kHistory = "history/";
  // The size test demands at least one character after the prefix; a bare "metrics/" ends in the
  // 404 below.
  if (path.size() > kMetrics.size() && path.starts_with(kMetrics)) {
    std::string rest = path.substr(kMetrics.size());
    // Held until the reply is complete, because room points into the store and a writer could
    // change it while it is being turned into JSON.
    std::shared_lock g(shared.lock);
    // Only the first slash splits: "r1/a/b" looks up user "a/b" in room "r1".
    if (auto slash = rest.find('/'); slash != std::string::npos) {
      auto user = shared.store.get_user(rest.substr(0, slash), rest.substr(slash + 1));
      if (!user) return HttpResponse::not_found();
      return ostrivel::sdk::http::json_success(to_json(*user));
    }
    const RoomMetrics* room = shared.store.get_room(rest);
    if (!room) return HttpResponse::not_found();
    return ostrivel::sdk::http::json_success(room_json(*room, rest, true));
  }
  if (path.size() > kHistory.size() && path.starts_with(kHistory)) {
    std::string room_id = path.substr(kHistory.size());
    std::shared_lock g(shared.lock);
    const RoomMetrics* room = shared.store.get_room(room_id);
    if (!room) return HttpResponse::not_found();
    // The same room object as under "metrics/", but without user_count.
    return ostrivel::sdk::http::json_success(room_json(*room, room_id, false));
  }
  return HttpResponse::not_found();
}

}  // namespace

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_report_handler(std::string route_path,
                                                                            std::shared_ptr<ReportShared> shared) {
  return ostrivel::sdk::http::make_http_handler(
      [route_path = std::move(route_path), shared = std::move(shared)](HttpRequest req) -> asio::awaitable<HttpResponse> {
        // The request is a by-value parameter and so lives in the coroutine frame, which keeps the
        // references that answer() takes valid throughout the call.
        co_return answer(route_path, req, *shared);
      });
}

ReportPlugin::ReportPlugin() = default;

void ReportPlugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  std::lock_guard g(shared_->auth_lock);
  shared_->guard = context.access_guard();
}

ostrivel::sdk::PluginMetadata ReportPlugin::metadata() const {
  return {"report", "1.0.0", "Metrics report plugin for collecting media quality metrics", "Ostrivel"};
}

asio::awaitable<PluginResult> ReportPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  // The plugin has no use for the stream manager, so its reference is dropped at once.
  manager.reset();
  ReportAuth auth;
  if (config) {
    if (auto j = config->get_plugin_config_json("report"); j && j->is_object()) {
      // A missing key or one of the wrong JSON type is passed over silently, leaving the value
      // ReportAuth starts with.
      if (auto it = j->find("enable_auth"); it != j->end() && it->is_boolean()) auth.enable_auth = it->get<bool>();
      if (auto it = j->find("api_key"); it != j->end() && it->is_string()) auth.api_key = it->get<std::string>();
    }
  }
  // Only a warning: init still succeeds, and answer() then replies 401 to every request.
  if (auth.enable_auth && auth.api_key.empty()) {
    log.warn("Report plugin: enable_auth is on but api_key is empty; every metrics request will be refused");
  }
  {
    // The settings are built in full first and replaced in one step under the lock, so a request
    // cannot pair a new enable_auth with an old api_key.
    std::lock_guard g(shared_->auth_lock);
    shared_->auth = std::move(auth);
  }
  co_return PluginResult{};
}

asio::awaitable<PluginResult> ReportPlugin::start(ostrivel::async::CancellationToken token) {
  (void)token;
  co_return PluginResult{};
}

// There is no background work to end, and the collected reports are left in place.
asio::awaitable<PluginResult> ReportPlugin::stop() { co_return PluginResult{}; }

std::vector<ostrivel::sdk::PluginRoute> ReportPlugin::routes() {
  using ostrivel::sdk::http::HttpMethod;
  const std::pair<HttpMethod, const char*> table[] = {
      {HttpMethod::Post, "metrics"},
      {HttpMethod::Get, "rooms"},
      {HttpMethod::Get, "metrics/{room_id}"},
      {HttpMethod::Get, "metrics/{room_id}/{user_id}"},
      {HttpMethod::Get, "history/{room_id}"},
      {HttpMethod::Get, "history"},
  };
  std::vector<ostrivel::sdk::PluginRoute> out;
  // Each entry gets a handler that remembers its own route path, while all of them share the same
  // store and settings.
  for (const auto& [method, path] : table) {
    ostrivel::sdk::PluginRoute r;
    r.path = path;
    r.method = method;
    r.any_method = true;  // the handler answers other methods itself (404)
    // The metrics intake is the clients' own door; every read names rooms and users.
    r.handler = ostrivel::sdk::http::with_head_rules(
        make_report_handler(path, shared_), {{"GET", "**", ostrivel::sdk::http::HeadCheck::Read}});
    out.push_back(std::move(r));
  }
  return out;
}

ostrivel::sdk::config::PluginSchemaRecord report_config_schema() {
  using ostrivel::sdk::config::FieldType;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Report Plugin Configuration";
  r.description = "Metrics report collection plugin";
  r.defaults = json{{"enable", true},           {"listen_addr", ":8080"},   {"max_history_entries", 1000},
                    {"retention_seconds", 3600}, {"cleanup_interval", 300}, {"enable_auth", false},
                    {"api_key", ""},             {"max_body_size", 1048576}};
  // Takes each field's default from r.defaults, so that object must be filled first; at() throws
  // for a name that has no entry there.
  auto field = [&](const char* name, FieldType type, const char* label, const char* description) {
    return ostrivel::sdk::config::labelled_field(name, std::move(type), label, description, r.defaults.at(name));
  };
  FieldType addr = FieldType::string();
  addr.pattern = "^.*:\\d+$";
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin"),
      field("listen_addr", addr, "Listen Address", "HTTP server listen address (e.g., :8080 or 0.0.0.0:8080)"),
      field("max_history_entries", FieldType::integer(), "Max History Entries",
            "Maximum metrics history entries per room (0 = unlimited)"),
      field("retention_seconds", FieldType::integer(), "Retention Seconds",
            "Metrics retention time in seconds (default: 3600)"),
      field("cleanup_interval", FieldType::integer(), "Cleanup Interval", "Cleanup interval in seconds (default: 300)"),
      field("enable_auth", FieldType::boolean(), "Enable Auth", "Enable authentication for metrics API"),
      field("api_key", FieldType{FieldType::Kind::Password}, "API Key",
            "API key for authentication (if enable_auth is true)"),
      field("max_body_size", FieldType::integer(), "Max Body Size",
            "Maximum request body size in bytes (default: 1048576)"),
  };
  // Gathered from the finished field list, so a field added above joins the group without a second
  // edit.
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{{"specific", "专属配置", std::nullopt, names}};
  return r;
}

}  // namespace plugin_report
