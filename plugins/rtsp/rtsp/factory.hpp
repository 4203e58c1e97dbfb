#pragma once
// The RTSP puller factory: pulls rtsp:// and rtsps:// URLs into local streams.
#include <atomic>
#include <memory>
#include <string>

#include "rtsp/client.hpp"
#include "sdk/services/registry.hpp"

namespace plugin_rtsp {

class RtspPuller final : public ostrivel::sdk::Puller {
 public:
  // The client runs on a child of the factory's token, so stopping one pull leaves the rest alone.
  explicit RtspPuller(RtspClient client);
  // A failed pull is "plugin error: RTSP puller error: ...".
  boost::asio::awaitable<ostrivel::Result<void, ostrivel::codec::MediaError>> start() override;
  ostrivel::Result<void, ostrivel::codec::MediaError> stop() override;
  std::string stream_path() const override { return client_.stream_path; }
  bool is_running() const override { return running_.load(std::memory_order_acquire); }
  const RtspClientConfig& config() const { return client_.config; }

 private:
  RtspClient client_;
  std::atomic<bool> running_{false};
};

RtspClientConfig read_client_config(const std::string& url, const nlohmann::json& options);

class RtspPullerFactory : public ostrivel::sdk::PullerFactory {
 public:
  std::string protocol() const override { return "rtsp"; }
  boost::asio::awaitable<ostrivel::Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>> create(
      std::string url, std::string stream_path, nlohmann::json options,
      std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel) override;
  bool supports(std::string_view url) const override;
};

}  // namespace plugin_rtsp
