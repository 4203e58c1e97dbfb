#pragma once
// The WebTransport plugin: a QUIC endpoint (see README.md) that completes handshakes, logs each
// connection and its end, and accepts and releases the streams peers open.
#include <memory>
#include <optional>

#include "base/async/spawn.hpp"
#include "sdk/plugin/plugin.hpp"
#include "webtransport/config.hpp"

namespace plugin_webtransport {

class WebTransportPlugin : public ostrivel::sdk::Plugin {
 public:
  WebTransportPlugin() = default;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "webtransport"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;

  const WebTransportConfig& config() const { return config_; }

 private:
  WebTransportConfig config_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::optional<ostrivel::async::JoinHandle> server_task_;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

}  // namespace plugin_webtransport
