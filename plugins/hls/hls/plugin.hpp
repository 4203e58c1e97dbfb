/*
 * Holds what the plugin keeps across its lifecycle calls: the configuration, the shared remuxer
 * and recording objects, the work handle and the guard. The server drives it through the overrides
 * of Plugin, while config() and remuxers() give other code a view of that state.
 */
#pragma once
// The HLS plugin: live HLS of every stream under "/hls/" on the server's HTTP port, and HLS
// recordings. Nothing runs until a player asks for a playlist.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hls/config.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_hls {

// Declared, not included: the class holds both only through shared_ptr, which accepts an
// incomplete type here.
class RemuxerManager;
class Recordings;

class HlsPlugin : public ostrivel::sdk::Plugin {
 public:
  HlsPlugin();
  ~HlsPlugin() override;

  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "hls"; }
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  void register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) override;

  const HlsPluginConfig& config() const { return config_; }
  // A reference to the member itself, taken without a lock; copy the pointer to keep the manager
  // alive longer than the plugin.
  const std::shared_ptr<RemuxerManager>& remuxers() const { return remuxers_; }

 private:
  // Filled with defaults at construction, so config() has usable values even before init().
  HlsPluginConfig config_ = HlsPluginConfig::defaults();
  std::vector<std::string> cors_origins_{"*"};
  bool enable_cors_ = true;
  std::shared_ptr<RemuxerManager> remuxers_;
  std::shared_ptr<Recordings> recordings_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  // Atomic, so state() can be read on one thread while another changes it.
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
};

}  // namespace plugin_hls
