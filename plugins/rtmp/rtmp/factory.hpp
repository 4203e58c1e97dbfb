#pragma once
// The RTMP puller factory: pulls rtmp:// and rtmps:// URLs into local streams.
#include <memory>
#include <string>

#include "rtmp/client.hpp"
#include "sdk/services/registry.hpp"

namespace plugin_rtmp {

class RtmpPuller {
 public:
  explicit RtmpPuller(RtmpClient client) : client_(std::move(client)) {}
  // Runs one pull to its end; a failed pull is "plugin error: RTMP puller error: ...".
  boost::asio::awaitable<Result<void, ostrivel::codec::MediaError>> start();
  void stop();
  const std::string& stream_path() const { return client_.stream_path; }
  bool is_running() const { return running_; }

 private:
  RtmpClient client_;
  bool running_ = false;
};

struct PullerOptions {
  std::chrono::milliseconds timeout{10000};
  uint32_t chunk_size = 4096;
};
PullerOptions read_puller_options(const nlohmann::json& options);

class RtmpPullerFactory : public ostrivel::sdk::PullerFactory {
 public:
  std::string protocol() const override { return "rtmp"; }
  boost::asio::awaitable<Result<void, ostrivel::codec::MediaError>> create_puller(
      std::string url, std::string stream_path, nlohmann::json options,
      std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel) override;
  bool supports_url(std::string_view url) const override;
};

}  // namespace plugin_rtmp
