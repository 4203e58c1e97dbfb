#pragma once
// The WebRTC plugin: reads its configuration, and serves WHIP, WHEP and statistics under "/webrtc/"
// once the HTTP server asks it to register. It owns no listener of its own: ICE ports belong to
// the peer connections.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "sdk/http/guard.hpp"
#include "sdk/plugin/plugin.hpp"
#include "sdk/task/work_handle.hpp"
#include "transport/peer_connection.hpp"
#include "webrtc/config.hpp"

namespace plugin_webrtc {

class WebRtcHttpHandler;

class WebRtcPlugin : public ostrivel::sdk::Plugin {
 public:
  WebRtcPlugin();
  ~WebRtcPlugin() override;

  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "webrtc"; }
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) override;
  // Session tasks run as children of this Work, so they show in the task tree under the plugin.
  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) override { work_ = std::move(work); }
  void set_engine_context(ostrivel::sdk::EngineContext context) override;

  // The transport that makes peer connections; without one every offer is refused.
  void set_peer_connection_factory(std::shared_ptr<transport::PeerConnectionFactory> f) { factory_ = std::move(f); }
  const WebRtcConfig& config() const { return config_; }
  const std::shared_ptr<WebRtcHttpHandler>& handler() const { return handler_; }

 private:
  WebRtcConfig config_ = WebRtcConfig::defaults();
  std::shared_ptr<WebRtcHttpHandler> handler_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  std::shared_ptr<transport::PeerConnectionFactory> factory_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
};

}  // namespace plugin_webrtc
