// The entry, the three matching stages and the call frame of the bridge.
#include <nlohmann/json.hpp>

#include <functional>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "grpc/http_grpc_bridge/bridge.hpp"
#include "grpc/http_grpc_bridge/client.hpp"
#include "grpc/http_grpc_bridge/convert.hpp"
#include "grpc/pb/global/messages.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::grpc::http_grpc_bridge {

namespace {

const Logger log{"ostrivel::grpc::http_grpc_bridge"};

namespace g = pb::global;
using nlohmann::json;
using sdk::http::HttpResponse;
using Reply = std::optional<HttpResponse>;

const g::MethodDesc& method_named(std::string_view name) {
  for (const auto& m : g::kMethods)
    if (name == m.name) return m;
  throw std::logic_error("no method " + std::string(name));
}

HttpResponse ok_json(const json& body) { return sdk::http::json_response(HttpResponse::ok(), body); }

struct Frame {
  GlobalApiClient client;
  std::chrono::milliseconds timeout;

  // One call; the route's body from the reply, or the status map on a failed call.
  boost::asio::awaitable<HttpResponse> run(std::string_view method, const pb::Message& request,
                                           const std::function<json(const pb::Message&)>& body) const {
    auto r = co_await client.call(method_named(method), request, timeout);
    if (!r) co_return grpc_status_to_json_error(r.error().code, r.error().message);
    co_return ok_json(body(*r));
  }

  boost::asio::awaitable<HttpResponse> command(std::string_view method, const pb::Message& request) const {
    // {"code","message"} of the SuccessResponse, passed on as the service wrote them.
    co_return co_await run(method, request, [](const pb::Message& m) {
      return json{{"code", m.get_int("code")}, {"message", m.get_string("message")}};
    });
  }
};

json envelope(const pb::Message& m, json data, bool unsigned_code = false) {
  json out = json::object();
  out["code"] = unsigned_code ? json(m.get_uint("code")) : json(m.get_int("code"));
  out["message"] = m.get_string("message");
  out["data"] = std::move(data);
  return out;
}

pb::Message empty() { return pb::Message(pb::kEmpty); }

pb::Message snap_request(std::string_view raw_path) {
  pb::Message m(g::kStreamSnapRequest);
  m.set_string("stream_path", decode_path_param(raw_path));
  return m;
}

std::string string_key(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_key(const json& body, const char* key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// An integer without fraction or exponent in the signed 64-bit range, narrowed to 32 bits.
std::int32_t test_mode_key(const json& body) {
  if (!body.is_object()) return 0;
  auto it = body.find("testMode");
  if (it == body.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return static_cast<std::int32_t>(it->get<std::int64_t>());
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  return 0;
}

bool starts(std::string_view path, std::string_view prefix) { return path.size() >= prefix.size() && path.starts_with(prefix); }

// ---- stage 3: POST commands ---------------------------------------------------------------

boost::asio::awaitable<Reply> bridge_commands(const Frame& f, std::string_view path, std::string_view body) {
  if (path == "/stream/pull") {
    auto b = parse_json_body(body);
    pb::Message m(g::kGlobalPullRequest);
    m.set_string("remote_url", string_key(b, "remoteURL"));
    m.set_string("protocol", string_key(b, "protocol"));
    m.set_int("test_mode", test_mode_key(b));
    m.set_string("stream_path", string_key(b, "streamPath"));
    co_return co_await f.command("StartPull", m);
  }
  if (starts(path, "/stream/stop/")) co_return co_await f.command("StopPublish", snap_request(path.substr(13)));
  if (starts(path, "/stream/pause/")) co_return co_await f.command("PauseStream", snap_request(path.substr(14)));
  if (starts(path, "/stream/resume/")) co_return co_await f.command("ResumeStream", snap_request(path.substr(15)));
  for (auto [prefix, method] : {std::pair{std::string_view("/task/stop/"), "StopTask"},
                                std::pair{std::string_view("/task/restart/"), "RestartTask"}}) {
    if (starts(path, prefix)) {
      pb::Message m(g::kRequestWithId64);
      m.set_uint("id", parse_task_id(path.substr(prefix.size())));
      co_return co_await f.command(method, m);
    }
  }
  if (path == "/arming/set") {
    pb::Message m(g::kSetArmingRequest);
    m.set_bool("armed", bool_key(parse_json_body(body), "armed"));
    co_return co_await f.command("SetArming", m);
  }
  if (path == "/stream/alias") {
    auto b = parse_json_body(body);
    pb::Message m(g::kSetStreamAliasRequest);
    m.set_string("stream_path", string_key(b, "streamPath"));
    m.set_string("alias", string_key(b, "alias"));
    m.set_bool("auto_remove", bool_key(b, "autoRemove"));
    co_return co_await f.command("SetStreamAlias", m);
  }
  if (path == "/config/modify") {
    auto b = parse_json_body(body);
    pb::Message m(g::kModifyConfigRequest);
    m.set_string("name", string_key(b, "name"));
    m.set_string("yaml", string_key(b, "yaml"));
    co_return co_await f.command("ModifyConfig", m);
  }
  co_return std::nullopt;
}

// ---- stage 2: prefixes, any method --------------------------------------------------------

boost::asio::awaitable<Reply> bridge_stream_queries(const Frame& f, std::string_view method, std::string_view path,
                                                    const QueryMap& query, std::string_view body) {
  if (starts(path, "/stream/info/")) {
    co_return co_await f.run("StreamInfo", snap_request(path.substr(13)), [](const pb::Message& r) {
      const auto* d = r.get_message("data");
      return envelope(r, d ? stream_info_to_json(*d) : json(nullptr));
    });
  }
  if (starts(path, "/subscribers/")) {
    auto lookup = [&](const char* key) {
      auto it = query.find(key);
      return parse_query_int(it == query.end() ? nullptr : &it->second);
    };
    pb::Message m(g::kSubscribersRequest);
    m.set_string("stream_path", decode_path_param(path.substr(13)));
    m.set_int("page_num", lookup("pageNum").value_or(1));
    m.set_int("page_size", lookup("pageSize").value_or(20));
    co_return co_await f.run("GetSubscribers", m, [](const pb::Message& r) {
      auto out = envelope(r, json::array());
      out["total"] = r.get_int("total");
      out["pageNum"] = r.get_int("page_num");
      out["pageSize"] = r.get_int("page_size");
      return out;
    });
  }
  if (starts(path, "/stream/progress/")) {
    co_return co_await f.run("GetSubscriptionProgress", snap_request(path.substr(17)),
                             [](const pb::Message& r) { return envelope(r, nullptr); });
  }
  for (auto [prefix, name] : {std::pair{std::string_view("/config/get/"), "GetConfig"},
                              std::pair{std::string_view("/config/formily/"), "GetFormily"}}) {
    if (starts(path, prefix)) {
      pb::Message m(g::kGetConfigRequest);
      m.set_string("name", std::string(path.substr(prefix.size())));
      co_return co_await f.run(name, m, [](const pb::Message& r) { return envelope(r, nullptr, true); });
    }
  }
  if (method == "POST") co_return co_await bridge_commands(f, path, body);
  co_return std::nullopt;
}

// ---- stage 1: exact GET paths -------------------------------------------------------------

boost::asio::awaitable<Reply> bridge_list_queries(const Frame& f, std::string_view method, std::string_view path,
                                                  const std::optional<std::string>& query, std::string_view body) {
  auto query_map = parse_query_map(query);
  if (method == "GET") {
    auto empty_list = [](const pb::Message& r) { return envelope(r, json::array()); };
    if (path == "/task/tree")
      co_return co_await f.run("TaskTree", empty(), [](const pb::Message& r) {
        const auto* d = r.get_message("data");
        return envelope(r, d ? task_tree_to_json(*d) : json(nullptr));
      });
    if (path == "/config/file")
      co_return co_await f.run("GetConfigFile", empty(),
                               [](const pb::Message& r) { return envelope(r, r.get_string("data"), true); });
    if (path == "/device/list") co_return co_await f.run("GetPullProxyList", empty(), empty_list);
    if (path == "/record/list") co_return co_await f.run("GetRecording", empty(), empty_list);
    if (path == "/transform/list") co_return co_await f.run("GetTransformList", empty(), empty_list);
    if (path == "/stream/waitlist") co_return co_await f.run("WaitList", empty(), wait_list_to_json);
    if (path == "/plugins/disabled")
      co_return co_await f.run("DisabledPlugins", empty(), [](const pb::Message& r) {
        json data = json::array();
        for (const auto& p : r.messages("data")) data.push_back(plugin_info_to_json(p));
        return envelope(r, std::move(data));
      });
    if (path == "/stream/alias/list")
      co_return co_await f.run("GetStreamAlias", empty(),
                               [](const pb::Message& r) { return envelope(r, stream_aliases_to_json(r.messages("data"))); });
  }
  co_return co_await bridge_stream_queries(f, method, path, query_map, body);
}

}  // namespace

boost::asio::awaitable<std::optional<HttpResponse>> bridge_request(BridgeInput in, BridgeOptions options) {
  auto client = co_await GlobalApiClient::connect(in.grpc_address, options.call_timeout);
  if (!client) {
    log.warn("Failed to connect to gRPC server: {}", client.error());
    co_return std::nullopt;
  }
  client->set_authorization(std::move(in.authorization));
  Frame frame{std::move(*client), options.call_timeout};
  co_return co_await bridge_list_queries(frame, in.method, in.path, in.query, in.body);
}

std::string authorization_of(const sdk::http::HttpRequest& req) {
  for (const auto& [name, value] : req.headers)
    if (name.size() == 13 && base::ascii_iequals(name, "authorization")) return value;
  return {};
}

std::optional<HttpResponse> check_bridge_access(const BridgeAccess& access, const sdk::http::HttpRequest& req) {
  if (req.method == "GET" || req.method == "HEAD") return sdk::http::refuse_read(access.guard.get(), req);
  return sdk::http::refuse_act(access.guard.get(), req);
}

std::shared_ptr<sdk::http::PluginHttpHandler> make_bridge_handler(std::string grpc_address, BridgeOptions options,
                                                                  BridgeAccess access) {
  return sdk::http::make_http_handler(
      [grpc_address = std::move(grpc_address), options,
       access = std::move(access)](sdk::http::HttpRequest req) -> boost::asio::awaitable<HttpResponse> {
        if (auto refused = check_bridge_access(access, req)) co_return std::move(*refused);
        BridgeInput in{grpc_address, req.method, req.path, req.query, req.body.to_string(), authorization_of(req)};
        const bool config_view = base::starts_with(req.path, "/config/");
        auto reply = co_await bridge_request(std::move(in), options);
        HttpResponse out = reply ? std::move(*reply) : HttpResponse::not_found().with_text("API endpoint not found");
        // What the configuration holds is for the server's own pages and the configured CORS
        // origins only, as every configuration read answers.
        if (config_view) sdk::http::apply_guarded_cors(access.guard.get(), req, out);
        co_return out;
      });
}

}  // namespace ostrivel::grpc::http_grpc_bridge
