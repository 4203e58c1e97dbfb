#pragma once
// The RTMP puller factory: pulls rtmp:// and rtmps:// URLs into local streams.
#include <atomic>
#include <memory>
#include <string>

#include "rtmp/client.hpp"
#include "sdk/services/registry.hpp"

namespace plugin_rtmp {

class RtmpPuller final : public ostrivel::sdk::Puller {
 public:
  // The client runs on a child of the factory's token, so stopping one pull leaves the rest alone.
  explicit RtmpPuller(RtmpClient client);
  // Runs one pull to its end; a failed pull is "plugin error: RTMP puller error: ...".
  boost::asio::awaitable<Result<void, ostrivel::codec::MediaError>> start() override;
  Result<void, ostrivel::codec::MediaError> stop() override;
  std::string stream_path() const override { return client_.stream_path; }
  bool is_running() const override { return running_.load(std::memory_order_acquire); }

 private:
  RtmpClient client_;
  std::atomic<bool> running_{false};
};

struct PullerOptions {
  std::chrono::milliseconds timeout{10000};
  uint32_t chunk_size = 4096;
};
PullerOptions read_puller_options(const nlohmann::json& options);

class RtmpPullerFactory : public ostrivel::sdk::PullerFactory {
 public:
  std::string protocol() const override { return "rtmp"; }
  boost::asio::awaitable<Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>> create(
      std::string url, std::string stream_path, nlohmann::json options,
      std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel) override;
  bool supports(std::string_view url) const override;
};

}  // namespace plugin_rtmp
