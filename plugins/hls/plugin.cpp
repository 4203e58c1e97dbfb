/*
 * Ties live remuxing and recording to the plugin's life cycle. init reads the configuration and
 * creates the two shared objects, register_http_handlers hands them to the HTTP handler, and stop
 * signals both. The handler's settings are copied at registration, so init and set_engine_context
 * have to come before it.
 */
#include "hls/plugin.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "hls/handler.hpp"
#include "hls/recorder.hpp"
#include "hls/remuxer.hpp"
#include "sdk/http/registrar.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_hls {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_hls::plugin"};

}  // namespace

HlsPlugin::HlsPlugin() = default;
HlsPlugin::~HlsPlugin() = default;

ostrivel::sdk::PluginMetadata HlsPlugin::metadata() const {
  return {"hls", "6.0.0", "HLS protocol plugin for HTTP Live Streaming", "Ostrivel"};
}

// May come before or after init: the handle is kept for init to pass on, and goes to the
// recordings at once if they exist.
void HlsPlugin::set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) {
  work_ = std::move(work);
  if (recordings_) recordings_->set_work(work_);
}

asio::awaitable<ostrivel::sdk::PluginResult> HlsPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                             std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  config_ = HlsPluginConfig::defaults();
  if (config) {
    auto j = config->get_plugin_config_json("hls");
    if (j) {
      auto c = HlsPluginConfig::from_json(*j);
      // A configuration that cannot be parsed leaves all the defaults in place, and the plugin
      // still initializes.
      if (c) config_ = *c;
      else log.warn("HLS configuration ignored, using defaults: {}", c.error());
    }
  }
  // idle_timeout, linger and max_segment_bytes are not set here, so they keep the defaults of
  // RemuxerConfig: 60 s, 30 s and 64 MiB.
  RemuxerConfig rc;
  rc.output_dir = config_.output_dir;
  rc.segment_duration = ostrivel::codec::Duration::from_secs(config_.segment_duration);
  rc.max_segments = config_.max_segments;
  rc.write_to_disk = config_.write_to_disk;
  rc.delete_old_segments = config_.delete_old_segments;
  remuxers_ = std::make_shared<RemuxerManager>(rc, manager);
  recordings_ = std::make_shared<Recordings>(manager);
  if (work_) recordings_->set_work(work_);
  state_ = ostrivel::sdk::PluginState::Initialized;
  log.info("HLS plugin initialized: segment_duration={}, max_segments={}, output_dir={}",
           ostrivel::codec::to_debug_string(rc.segment_duration), config_.max_segments, config_.output_dir);
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> HlsPlugin::start(ostrivel::async::CancellationToken token) {
  // Nothing is launched here; a remuxer run begins with ensure_running and a recording with
  // Recordings::start.
  state_ = ostrivel::sdk::PluginState::Running;
  log.info("HLS plugin started");
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> HlsPlugin::stop() {
  // shutdown sets a flag that runs notice later, and recordings end through their cancellation
  // tokens. Both pointers are null when init has not run.
  if (remuxers_) remuxers_->shutdown();
  if (recordings_) recordings_->stop_all();
  state_ = ostrivel::sdk::PluginState::Stopped;
  log.info("HLS plugin stopped");
  co_return ostrivel::sdk::PluginResult{};
}

void HlsPlugin::set_engine_context(ostrivel::sdk::EngineContext context) { guard_ = context.access_guard(); }

void HlsPlugin::register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) {
  // Before init there are no remuxers to serve from, so no route is registered.
  if (!server || !remuxers_) return;
  HlsHttpSettings s;
  s.output_dir = config_.output_dir;
  s.cors_origins = cors_origins_;
  s.write_to_disk = config_.write_to_disk;
  s.enable_cors = enable_cors_;
  s.guard = guard_;
  // Every method reaches the handler, which answers the ones it does not serve itself.
  using ostrivel::sdk::http::HeadCheck;
  // Recording starts and stops act, their lists and states are reads; the playlists are open.
  server->register_handler("hls", ostrivel::sdk::http::with_head_rules(
                                      std::make_shared<HlsHttpHandler>(std::move(s), remuxers_, recordings_),
                                      {{"GET HEAD", "**/record/*/**", HeadCheck::Read},
                                       {"*", "**/record/*/**", HeadCheck::Act}}));
}

}  // namespace plugin_hls
