/*
 * Ties the snapshot parts into the plugin lifecycle. init reads the configuration and builds the
 * shared snapshotter, start and stop only move the state, and routes hands the collected pieces to
 * the HTTP handler. The access guard comes from the engine context and has to be set before routes
 * is called, because routes copies the pointer.
 */
#include "snap/plugin.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/util/url_target.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_snap {
namespace {

using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_snap::plugin"};

}  // namespace

ostrivel::sdk::PluginMetadata SnapPlugin::metadata() const {
  return {"snap", "1.0.0", "Video screenshot plugin using FFmpeg", "Ostrivel"};
}

void SnapPlugin::set_engine_context(ostrivel::sdk::EngineContext context) { guard_ = context.access_guard(); }

// Without a loader the plugin runs on the defaults it already holds.
boost::asio::awaitable<PluginResult> SnapPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                     std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  if (config) {
    // A section that is absent or refused by its reader leaves the present settings in place, and
    // init carries on.
    if (auto j = config->get_plugin_config_json("snap"))
      if (auto c = read_snap_config(*j)) config_ = std::move(c).value();
    if (auto j = config->get_plugin_config_json("mjpeg"))
      if (auto m = read_mjpeg_config(*j)) mjpeg_ = std::make_shared<MjpegConfig>(m.value());
    local_rtmp_ = ostrivel::sdk::local_rtmp_origin(config->get_plugin_config_json("rtmp"));
  }
  cache_ = std::make_shared<MjpegFrameCache>();
  // Zero keeps the lifetime the cache was created with.
  if (mjpeg_->cache_duration_ms != 0) cache_->ttl = std::chrono::milliseconds(mjpeg_->cache_duration_ms);
  stream_manager_ = std::move(manager);
  // Returns before the folder and the snapshotter are made, so a disabled plugin touches no files
  // and routes gives nothing.
  if (!config_.enable) {
    state_ = PluginState::Disabled;
    co_return PluginResult{};
  }
  std::error_code ec;
  // The error_code form does not throw. A failure is only logged, and the plugin still
  // initializes.
  std::filesystem::create_directories(config_.output_path, ec);
  if (ec) log.warn("Failed to create snapshot directory: {}", ec.message());
  // Pictures of captures cut short by a kill of an earlier process never got their names.
  remove_stale_capture_temporaries(config_.output_path, std::filesystem::file_time_type::clock::now());
  // Built last, once config_ has its final values.
  snapshotter_ = std::make_shared<Snapshotter>(config_);
  state_ = PluginState::Initialized;
  log.info("Snap plugin initialized, output path: {}", config_.output_path);
  co_return PluginResult{};
}

boost::asio::awaitable<PluginResult> SnapPlugin::start(ostrivel::async::CancellationToken) {
  // Keeps a disabled plugin from being reported as running.
  if (state_ == PluginState::Disabled) co_return PluginResult{};
  state_ = PluginState::Running;
  log.info("Snap plugin started");
  co_return PluginResult{};
}

boost::asio::awaitable<PluginResult> SnapPlugin::stop() {
  state_ = PluginState::Stopped;
  log.info("Snap plugin stopped");
  co_return PluginResult{};
}

std::vector<ostrivel::sdk::PluginRoute> SnapPlugin::routes() {
  // Empty before init, when disabled, or when init was given no stream manager.
  if (!snapshotter_ || !stream_manager_) return {};
  auto ctx = std::make_shared<SnapApiContext>();
  // The configuration is copied, so later changes to config_ do not reach the handler; the
  // snapshotter is shared.
  ctx->config = config_;
  ctx->snapshotter = snapshotter_;
  ctx->stream_manager = stream_manager_;
  ctx->guard = guard_;
  ctx->local_rtmp = local_rtmp_;
  ostrivel::sdk::PluginRoute r;
  r.path = "";
  using ostrivel::sdk::http::HeadCheck;
  // Captures and clearing the history act; the history and the pictures are reads.
  r.handler = ostrivel::sdk::http::with_head_rules(make_snap_api(std::move(ctx)),
                                                   {{"GET POST", "take/**", HeadCheck::Act},
                                                    {"GET", "api/**", HeadCheck::Act},
                                                    {"write", "**", HeadCheck::Act},
                                                    {"GET", "**", HeadCheck::Read}});
  r.method = ostrivel::sdk::http::HttpMethod::Get;
  // One route takes every method, since captures may come by POST and clearing the history by
  // DELETE; the handler sorts them out itself.
  r.any_method = true;
  return {std::move(r)};
}

}  // namespace plugin_snap
