/*
 * Ties the FLV plugin into the server: it reads the plugin's settings, answers HTTP requests
 * through `flv_routes` and offers WebSocket playback through `FlvWsHandler`. The setters and
 * `init` store the services that everything later depends on, so they have to run before `start`,
 * `routes` or the handler registration. The HTTP routes and the shutdown work on one shared
 * `Recordings` object, created on first use under `mu_`. Shutdown goes through its running
 * recordings and waits for each before reporting the plugin stopped.
 */
#include "flv/plugin.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "flv/routes.hpp"
#include "flv/ws_stream.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/http/registrar.hpp"
#include "sdk/config/json_fields.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_flv::plugin"};

// Recordings are stopped one after the other at shutdown; each gets this long to close its file.
constexpr std::chrono::milliseconds kStopWait{5000};

}  // namespace

// Accepted spellings per setting, built once on the first call; `from_json` looks its own fields
// up through this table, while the network settings are read separately.
const ostrivel::sdk::config::KeyTable& FlvPluginConfig::keys() {
  static const ostrivel::sdk::config::KeyTable table{
      {"enable", {"enable"}},
      {"chunked", {"chunked"}},
      {"buffer_size", {"buffer_size", "BufferSize", "buffersize"}},
  };
  return table;
}

// Absent fields keep their defaults, but one bad field fails the whole parse, so a caller never
// receives a half-filled config.
Result<FlvPluginConfig, std::string> FlvPluginConfig::from_json(const nlohmann::json& j) {
  using ostrivel::sdk::config::field_keys;
  if (!j.is_object()) return Err{std::string("not an object")};
  FlvPluginConfig c;
  for (auto [key, field] : {std::pair{"enable", &FlvPluginConfig::enable}, std::pair{"chunked", &FlvPluginConfig::chunked}}) {
    // Two layers: the outer one carries a read error, the inner one is empty when the field is
    // absent.
    auto v = ostrivel::sdk::config::read_bool_field(j, field_keys(keys(), key));
    if (!v) return Err{v.error()};
    if (*v) c.*field = **v;
  }
  auto size = ostrivel::sdk::config::find_field(j, field_keys(keys(), "buffer_size"));
  if (!size) return Err{size.error()};
  if (const auto* v = *size) {
    // The library may hold a non-negative number as signed when it was set from code, so both
    // forms pass: 4096 is accepted either way, -1 and 1.5 are refused.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
      return Err{std::string("invalid type for `buffer_size`")};
    c.buffer_size = v->get<std::uint64_t>();
  }
  auto net = ostrivel::sdk::network::network_config_from_json(j);
  if (!net) return Err{net.error()};
  c.network = *net;
  return c;
}

FlvPlugin::FlvPlugin() = default;
FlvPlugin::~FlvPlugin() = default;

ostrivel::sdk::PluginMetadata FlvPlugin::metadata() const {
  return {"flv", "6.0.0", "FLV protocol plugin for streaming FLV over HTTP", "Ostrivel"};
}

void FlvPlugin::set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) { work_ = std::move(work); }

void FlvPlugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  // A context without a database leaves the earlier one in place, whereas the guard is always
  // replaced.
  if (auto db = context.recording_db()) recording_db_ = std::move(db);
  guard_ = context.access_guard();
}

asio::awaitable<ostrivel::sdk::PluginResult> FlvPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                             std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  // Starting from defaults keeps values of an earlier `init` from lingering; a section that fails
  // to parse leaves all of them at default.
  config_ = FlvPluginConfig{};
  if (config) {
    if (auto j = config->get_plugin_config_json("flv"); j && j->is_object()) {
      if (auto c = FlvPluginConfig::from_json(*j)) config_ = *c;
    }
  }
  manager_ = std::move(manager);
  state_ = ostrivel::sdk::PluginState::Initialized;
  log.info("FLV plugin initialized (will register at /flv/), config: enable={}", config_.enable);
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> FlvPlugin::start(ostrivel::async::CancellationToken /*token*/) {
  (void)recordings();
  state_ = ostrivel::sdk::PluginState::Running;
  log.info("FLV plugin started");
  co_return ostrivel::sdk::PluginResult{};
}

// The services are handed over at the first call, so setting them afterwards does not reach the
// existing object.
std::shared_ptr<Recordings> FlvPlugin::recordings() {
  std::lock_guard lock(mu_);
  if (!recordings_) recordings_ = std::make_shared<Recordings>(manager_, recording_db_, work_, recorder_config_);
  return recordings_;
}

asio::awaitable<ostrivel::sdk::PluginResult> FlvPlugin::stop() {
  std::shared_ptr<Recordings> recs;
  {
    // Only the pointer is copied under the lock, so the mutex is not held while the coroutine is
    // suspended below.
    std::lock_guard lock(mu_);
    recs = recordings_;
  }
  if (recs) {
    // `paths()` returns a copy, so entries can leave the registry during the loop. Waits add up:
    // three recordings may take 15 seconds.
    for (const auto& path : recs->registry().paths()) {
      auto r = co_await recs->stop(path, kStopWait);
      // Only the outer optional is tested: it is empty when the recording ended by itself
      // meanwhile, while a timed-out wait passes without this warning.
      if (!r) log.warn("Recording not found for stream: {}", path);
    }
  }
  state_ = ostrivel::sdk::PluginState::Stopped;
  log.info("FLV plugin stopped");
  co_return ostrivel::sdk::PluginResult{};
}

// GET and POST share one handler and one state, which keeps the recordings alive as long as the
// handler exists.
std::vector<ostrivel::sdk::PluginRoute> FlvPlugin::routes() {
  auto st = std::make_shared<FlvHttpState>();
  st->recordings = recordings();
  st->stream_manager = manager_;
  st->guard = guard_;
  using ostrivel::sdk::http::HeadCheck;
  // Recording starts and stops act, their lists and states are reads; the streams are open.
  auto handler = ostrivel::sdk::http::with_head_rules(
      ostrivel::sdk::http::make_http_handler(
          [st](ostrivel::sdk::http::HttpRequest req) -> asio::awaitable<ostrivel::sdk::http::HttpResponse> {
            co_return co_await flv_routes(st, std::move(req));
          }),
      {{"GET HEAD", "**/record/*/**", HeadCheck::Read}, {"*", "**/record/*/**", HeadCheck::Act}});
  return {ostrivel::sdk::PluginRoute{"", handler, ostrivel::sdk::http::HttpMethod::Get},
          ostrivel::sdk::PluginRoute{"", handler, ostrivel::sdk::http::HttpMethod::Post}};
}

void FlvPlugin::register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) {
  // The handler takes its stream manager at construction, so `init` must have stored one by now.
  if (!manager_) {
    log.warn("FLV WebSocket-FLV not registered: no stream manager");
    return;
  }
  if (!server) return;
  server->register_websocket_handler("flv", std::make_shared<FlvWsHandler>(manager_));
  log.info("FLV WebSocket-FLV registered at /flv/");
}

}  // namespace plugin_flv
