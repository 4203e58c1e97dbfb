#pragma once
// The SRT plugin: callers publish with "publish:app/name" and play with "subscribe:app/name",
// MPEG-TS both ways, encrypted when a passphrase is configured.
#include <atomic>
#include <memory>

#include "sdk/plugin/plugin.hpp"
#include "srt/config.hpp"

namespace plugin_srt {

class SrtServer;

class SrtPlugin : public ostrivel::sdk::Plugin {
 public:
  SrtPlugin();
  ~SrtPlugin() override;

  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "srt"; }
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  // A listener that cannot run (bad address, port taken, unusable passphrase) leaves the plugin
  // failed and the rest of the server running.
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;

  std::uint16_t bound_port() const;
  const SrtPluginConfig& config() const { return config_; }

 private:
  SrtPluginConfig config_;
  // Why SRT stays off although enabled (a configuration that cannot be used safely).
  std::optional<std::string> refused_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  std::shared_ptr<SrtServer> server_;
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
};

}  // namespace plugin_srt
