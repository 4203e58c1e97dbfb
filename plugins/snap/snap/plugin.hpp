/*
 * Declares the object the engine drives through init, start and stop, and which hands out its
 * routes. Settings, capture engine and lifecycle state live in private members, and the const
 * accessors give references into them, so a caller must not keep one beyond the plugin's life.
 */
#pragma once
// The snapshot plugin: still pictures of live streams through FFmpeg, on request under /snap.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/plugin/plugin.hpp"
#include "snap/api.hpp"
#include "snap/config.hpp"
#include "snap/snapshot.hpp"

namespace plugin_snap {

// Frames kept for MJPEG serving; nothing fills it yet.
struct MjpegFrameCache {
  std::chrono::milliseconds ttl{5000};
};

class SnapPlugin : public ostrivel::sdk::Plugin {
 public:
  SnapPlugin() = default;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "snap"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  const SnapPluginConfig& config() const { return config_; }
  // Dereferences without a check; the member is created together with the plugin, so this holds
  // even before `init`.
  const MjpegConfig& mjpeg_config() const { return *mjpeg_; }
  const MjpegFrameCache& frame_cache() const { return *cache_; }
  const std::shared_ptr<Snapshotter>& snapshotter() const { return snapshotter_; }

 private:
  SnapPluginConfig config_;
  std::shared_ptr<MjpegConfig> mjpeg_ = std::make_shared<MjpegConfig>();
  std::shared_ptr<MjpegFrameCache> cache_ = std::make_shared<MjpegFrameCache>();
  // Null in a new plugin, as are the two pointers below, so the `snapshotter()` accessor can yield
  // a null pointer.
  std::shared_ptr<Snapshotter> snapshotter_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  // Starting value, with RTMP's usual port 1935.
  std::string local_rtmp_ = "rtmp://127.0.0.1:1935";
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

}  // namespace plugin_snap
