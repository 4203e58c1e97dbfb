#pragma once
// The WebTransport plugin: a QUIC endpoint (see README.md) that completes handshakes, logs each
// connection and its end, and accepts and releases the streams peers open.
#include <memory>
#include <optional>

#include "base/async/spawn.hpp"
#include "sdk/plugin/plugin.hpp"
#include "sdk/plugin/task_failure.hpp"
#include "webtransport/config.hpp"

namespace plugin_webtransport {

class ServerOutcome;

class WebTransportPlugin : public ostrivel::sdk::Plugin, public ostrivel::sdk::TaskFailureSource {
 public:
  WebTransportPlugin() = default;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "webtransport"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  // Once the server task has failed (its certificate, address or endpoint): its error line.
  std::optional<std::string> task_failure() const override;

  const WebTransportConfig& config() const { return config_; }

 private:
  WebTransportConfig config_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::optional<ostrivel::async::JoinHandle> server_task_;
  std::shared_ptr<ServerOutcome> outcome_;  // of the latest server task
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

}  // namespace plugin_webtransport
