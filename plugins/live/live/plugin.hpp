#pragma once
// The live-show plugin "live": live rooms on the rooms core, their gifts, link mics, PK battles
// and robots, and the HTTP API below "/live".
#include <atomic>
#include <memory>
#include <mutex>

#include "live/config.hpp"
#include "live/extension.hpp"
#include "live/http.hpp"
#include "live/store.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_live {

class LivePlugin : public ostrivel::sdk::Plugin {
 public:
  LivePlugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "live"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  // Registers the live callbacks with the room service of the context; false when there is no
  // live state yet or no room service.
  boost::asio::awaitable<bool> bind_live_callbacks();

  const std::shared_ptr<LiveExtension>& extension() const { return http_->ext; }
  const LiveConfig& config() const { return config_; }
  // Loads the stored rooms and robots; seeds the demo rooms when no room was stored.
  boost::asio::awaitable<void> restore_on_start();

 private:
  void restore_live_rooms(const std::vector<StoredLiveRoom>& list);

  LiveConfig config_;
  std::shared_ptr<LiveHttpContext> http_ = std::make_shared<LiveHttpContext>();
  ostrivel::sdk::EngineContext context_;
  bool has_context_ = false;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

}  // namespace plugin_live
