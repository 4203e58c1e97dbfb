#pragma once
// The HTTP-FLV puller factory: pulls http:// and https:// FLV URLs into local streams.
#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "flv/client.hpp"
#include "sdk/services/registry.hpp"

namespace plugin_flv {

class FlvPullerImpl final : public ostrivel::sdk::Puller {
 public:
  // The client runs on a child of the factory's token, so stopping one pull leaves the rest alone.
  explicit FlvPullerImpl(FlvPuller config);
  // Runs one pull to its end; a failed pull is "plugin error: FLV puller error: ...".
  boost::asio::awaitable<Result<void, ostrivel::codec::MediaError>> start() override;
  Result<void, ostrivel::codec::MediaError> stop() override;
  std::string stream_path() const override { return config_.stream_path; }
  bool is_running() const override { return running_.load(std::memory_order_acquire); }
  const FlvPuller& config() const { return config_; }

 private:
  FlvPuller config_;
  std::atomic<bool> running_{false};
};

// timeout_ms, user_agent, reconnect_delay_ms, max_reconnect_attempts; wrong kinds keep the defaults.
FlvPuller read_flv_puller_options(const nlohmann::json& options);

class FlvPullerFactory : public ostrivel::sdk::PullerFactory {
 public:
  std::string protocol() const override { return "http-flv"; }
  boost::asio::awaitable<Result<ostrivel::sdk::SharedPuller, ostrivel::codec::MediaError>> create(
      std::string url, std::string stream_path, nlohmann::json options,
      std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel) override;
  // http:// or https:// URLs whose text contains "flv".
  bool supports(std::string_view url) const override;
};

}  // namespace plugin_flv
