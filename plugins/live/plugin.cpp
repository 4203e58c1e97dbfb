#include "live/plugin.hpp"

#include "base/async/cancellation.hpp"
#include "base/async/select.hpp"
#include "codec/media_error.hpp"
#include "base/log.hpp"
#include "config/loader.hpp"
#include "sdk/services/live_pull.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/services/room_api.hpp"

namespace plugin_live {
namespace {
namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_live"};

struct DemoRoom {
  const char* id;
  const char* title;
  const char* host_id;
  const char* host_name;
};
constexpr DemoRoom kDemoRooms[] = {
    {"100001", "欢迎来到我的直播间", "user_001", "主播小美"},
    {"100002", "户外直播 - 美丽的风景", "user_002", "主播阿强"},
    {"100003", "游戏直播 - 峡谷竞技", "user_003", "主播小志"},
    {"100004", "美食直播 - 教你做菜", "user_004", "主播大厨"},
};
}  // namespace

LivePlugin::LivePlugin() = default;

ostrivel::sdk::PluginMetadata LivePlugin::metadata() const {
  return {"live", "0.1.0", "Live streaming room extension plugin", "Ostrivel"};
}

void LivePlugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  context_ = std::move(context);
  has_context_ = true;
  http_->guard = context_.access_guard();
  if (auto pulls = context_.live_service_b()) http_->pulls = std::move(pulls);
  // The callbacks are registered by init and start, which can wait for the room service.
}

asio::awaitable<bool> LivePlugin::bind_live_callbacks() {
  auto ext = http_->ext;
  if (!ext || !has_context_) co_return false;
  auto api = context_.room_service();
  if (!api) co_return false;
  ext->set_room_api(api);
  co_await api->register_callbacks(ostrivel::sdk::RoomKind::Live, make_live_callbacks(ext));
  log.info("Live extension callbacks bound to room service");
  co_return true;
}

asio::awaitable<PluginResult> LivePlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager>,
                                               std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  if (config) {
    if (auto j = config->get_plugin_config_json("live"))
      if (auto c = read_live_config(*j)) config_ = std::move(*c);
  }
  http_->ext = std::make_shared<LiveExtension>(config_);
  co_await bind_live_callbacks();
  state_ = PluginState::Initialized;
  log.info("Live plugin initialized");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> LivePlugin::start(ostrivel::async::CancellationToken token) {
  bool bound = co_await bind_live_callbacks();
  for (int i = 0; !bound && i < 60 && !token.is_cancelled(); ++i) {
    co_await ostrivel::async::sleep_for(std::chrono::milliseconds(500));
    bound = co_await bind_live_callbacks();
  }
  if (!bound) log.info("Live callbacks still not bound at start; continuing and waiting for later context updates");
  restore_on_start();
  state_ = PluginState::Running;
  log.info("Live plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> LivePlugin::stop() {
  stop_robot_pulls(*http_);
  state_ = PluginState::Stopped;
  log.info("Live plugin stopped");
  co_return PluginResult{};
}

void LivePlugin::restore_on_start() {
  auto ext = http_->ext;
  if (!ext) return;
  for (const auto& d : kDemoRooms) {
    auto r = LiveRoomState::create(d.id);
    r.title = d.title;
    r.host_id = d.host_id;
    r.host_name = d.host_name;
    ext->put_room(std::move(r));
  }
  log.info("Loaded {} default live rooms", ext->all_rooms().size());
}

std::vector<ostrivel::sdk::PluginRoute> LivePlugin::routes() {
  if (!http_->ext) return {};
  ostrivel::sdk::PluginRoute r;
  r.path = "";
  auto ctx = http_;
  r.handler = ostrivel::sdk::http::make_http_handler(
      [ctx](HttpRequest req) { return route_live_request(ctx, std::move(req)); });
  r.method = ostrivel::sdk::http::HttpMethod::Get;
  r.any_method = true;
  return {std::move(r)};
}

}  // namespace plugin_live
