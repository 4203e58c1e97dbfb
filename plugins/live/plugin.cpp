/*
 * Ties the live rooms to the engine's life cycle. set_engine_context collects the services, init
 * builds the extension from the configuration, start registers the room callbacks and restores
 * stored state, and stop ends the robot pulls. The context has to arrive before init or during the
 * wait in start for the callbacks to be bound. Everything the HTTP handler needs sits in one
 * shared context, which the route handler also holds.
 */
#include "live/plugin.hpp"

#include "base/async/cancellation.hpp"
#include "base/async/select.hpp"
#include "codec/media_error.hpp"
#include "base/log.hpp"
#include "config/loader.hpp"
#include "live/store.hpp"
#include "sdk/services/live_pull.hpp"
#include "sdk/services/live_store.hpp"
#include "sdk/services/secret_sealer.hpp"
#include "sdk/services/sql.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/services/room_api.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_live {
namespace {
namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_live"};

// The fields stand in the order of StoredLiveRoom, so the demo rooms can go through the same
// restore path as stored ones.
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
  // Services are replaced only when the new context offers them, so a later context without one
  // keeps what was set before.
  if (auto pulls = context_.live_service_b()) http_->pulls = std::move(pulls);
  // The store start-up offers, else one in the server database.
  if (auto store = context_.live_service_a()) {
    http_->store = std::move(store);
  } else if (auto db = context_.get<ostrivel::sdk::SqlDatabase>()) {
    http_->store = make_sql_live_store(std::move(db));
  }
  if (auto sealer = context_.get<ostrivel::sdk::SecretSealer>()) http_->sealer = std::move(sealer);
  // The callbacks are registered by init and start, which can wait for the room service.
}

// May be called again: init tries once, start repeats it until it succeeds. False means only that
// something is not there yet, and the caller decides whether to wait.
asio::awaitable<bool> LivePlugin::bind_live_callbacks() {
  auto ext = http_->ext;
  if (!ext || !has_context_) co_return false;
  auto api = context_.room_service();
  if (!api) co_return false;
  // The extension gets the room API before the callbacks are registered, so a callback that fires
  // at once already finds it.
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
  // Built after the configuration is read, since it takes config_ as it is now. With no or
  // unreadable settings the defaults stay. Until this line runs, routes returns nothing and
  // binding fails.
  http_->ext = std::make_shared<LiveExtension>(config_);
  // The result is ignored here because the room service may come up later; start tries again.
  co_await bind_live_callbacks();
  state_ = PluginState::Initialized;
  log.info("Live plugin initialized");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> LivePlugin::start(ostrivel::async::CancellationToken token) {
  bool bound = co_await bind_live_callbacks();
  // Up to 60 waits of 500 ms, so about 30 seconds besides the attempts themselves. The token is
  // looked at between waits, so a cancellation can take half a second to be noticed. Start goes on
  // in either case, and the rooms are restored even without bound callbacks.
  for (int i = 0; !bound && i < 60 && !token.is_cancelled(); ++i) {
    co_await ostrivel::async::sleep_for(std::chrono::milliseconds(500));
    bound = co_await bind_live_callbacks();
  }
  if (!bound) log.info("Live callbacks still not bound at start; continuing and waiting for later context updates");
  co_await restore_on_start();
  state_ = PluginState::Running;
  log.info("Live plugin started");
  co_return PluginResult{};
}

// Only the robot pulls are ended; the extension and its rooms stay in memory.
asio::awaitable<PluginResult> LivePlugin::stop() {
  stop_robot_pulls(*http_);
  state_ = PluginState::Stopped;
  log.info("Live plugin stopped");
  co_return PluginResult{};
}

// Each room starts as a fresh state, and only its title, host and status are taken from the
// record; the rest is as create leaves it.
void LivePlugin::restore_live_rooms(const std::vector<StoredLiveRoom>& list) {
  auto ext = http_->ext;
  if (!ext) return;
  for (const auto& d : list) {
    auto r = LiveRoomState::create(d.id);
    r.title = d.title;
    r.host_id = d.host_id;
    r.host_name = d.host_name;
    r.status = room_status_from(d.status);
    ext->put_room(std::move(r));
  }
}

asio::awaitable<void> LivePlugin::restore_on_start() {
  auto ext = http_->ext;
  auto store = http_->store;
  // Turns true only when at least one stored room could be read. A missing store, a failed load or
  // an empty list all lead to the demo rooms below.
  bool rooms_loaded = false;
  if (store) {
    log.info("Loading live rooms from database...");
    auto values = co_await store->load(kRoomCollection, 1000);
    if (values) {
      std::vector<StoredLiveRoom> list;
      // An unreadable record is skipped by itself and does not stop the others from loading.
      for (const auto& v : values.value())
        if (auto r = read_stored_room(v)) list.push_back(std::move(*r));
      if (!list.empty() && ext) {
        restore_live_rooms(list);
        log.info("Loaded {} live rooms from database", ext->all_rooms().size());
        rooms_loaded = true;
      }
    }
  }
  if (store && ext) {
    auto values = co_await store->load(kRobotCollection, 2000);
    if (values) {
      std::vector<Robot> robots;
      for (const auto& v : values.value())
        if (auto r = read_stored_robot(v, http_->sealer.get())) {
          // Pull proxies do not outlive the process: a stored proxy id names nothing now (or
          // another proxy later), and a robot whose pull is not running does not read Running.
          r->proxy_id.reset();
          if (r->status == RobotStatus::Running) r->status = RobotStatus::Stopped;
          robots.push_back(std::move(*r));
        }
      // replace_all empties the manager first, so it is not called when nothing was read.
      if (!robots.empty()) {
        ext->robot_manager->replace_all(std::move(robots));
        log.info("Loaded {} live robots from persistence", ext->robot_manager->list().size());
      }
    }
  }
  if (!rooms_loaded && ext) {
    std::vector<StoredLiveRoom> demo;
    for (const auto& d : kDemoRooms) demo.push_back({d.id, d.title, d.host_id, d.host_name, "Preparing"});
    restore_live_rooms(demo);
    log.info("Loaded {} default live rooms", ext->all_rooms().size());
  }
}

// Must be called after init, else the list is empty. One route takes every path and method, and
// route_live_request does the dispatch.
std::vector<ostrivel::sdk::PluginRoute> LivePlugin::routes() {
  if (!http_->ext) return {};
  ostrivel::sdk::PluginRoute r;
  r.path = "";
  // The handler keeps its own share of the context, so requests can still use it after the plugin
  // object is gone, and they see services that are set later.
  auto ctx = http_;
  using ostrivel::sdk::http::HeadCheck;
  // Everything but a read acts, and so does listing the server's directories; the robots' rows
  // are reads.
  r.handler = ostrivel::sdk::http::with_head_rules(
      ostrivel::sdk::http::make_http_handler([ctx](HttpRequest req) { return route_live_request(ctx, std::move(req)); }),
      {{"GET", "robots/files", HeadCheck::Act},
       {"GET", "robots/**", HeadCheck::Read},
       {"GET", "**", HeadCheck::None},
       {"*", "**", HeadCheck::Act}});
  r.method = ostrivel::sdk::http::HttpMethod::Get;
  r.any_method = true;
  return {std::move(r)};
}

}  // namespace plugin_live
