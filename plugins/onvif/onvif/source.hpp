#pragma once
// Pull sources: one camera stream pulled through the "rtsp" puller into a local stream path,
// retried a bounded number of times, shared by reference count between pull requests.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"

namespace ostrivel::sdk {
class PullerFactory;
class StreamManager;
}  // namespace ostrivel::sdk

namespace plugin_onvif {

struct OnvifSourceState {
  enum class Kind { Connecting, Pulling, Reconnecting, Stopped, Failed };
  Kind kind = Kind::Connecting;
  std::string error;  // Failed only
  // "Pulling", or "Failed(\"the error\")" with the text quoted and escaped.
  std::string debug_text() const;
};

struct OnvifSource {
  std::string ip;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string rtsp_url;
  std::string stream_path;
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
  ostrivel::async::CancellationToken cancel;
  std::atomic<std::uint32_t> ref_count{0};
  std::atomic<std::uint32_t> retry_count{0};
  std::atomic<bool> loop_running{false};

  OnvifSourceState status() const;
  // Written by the pull loop: never once the source was stopped.
  void set_from_loop(OnvifSourceState s);
  // The stop: cancels the pull and marks the source Stopped.
  void stop();

 private:
  mutable std::mutex mu_;
  OnvifSourceState state_;
};

struct OnvifSourceInfo {
  std::string ip;
  std::uint16_t port = 0;
  std::string stream_path;
  std::string status;
  std::chrono::system_clock::time_point created;
  std::uint32_t ref_count = 0;
  std::uint32_t retry_count = 0;
};

// The pull loop of one source: creates the puller, runs it, and retries a failed run after a
// 2-second pause until the source's retry count passes `retry_limit`. It ends at once when the
// source's token fires, leaving the status to the stop.
boost::asio::awaitable<void> run_source_pull_loop(std::string url, std::string stream_path,
                                                  std::shared_ptr<OnvifSource> source,
                                                  std::shared_ptr<ostrivel::sdk::PullerFactory> factory,
                                                  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager,
                                                  ostrivel::async::CancellationToken cancel, std::uint32_t retry_limit,
                                                  std::chrono::milliseconds pause = std::chrono::seconds(2));

class OnvifSourceManager {
 public:
  struct Settings {
    std::uint32_t retry_count = 3;
    std::uint32_t retry_interval = 5;
    std::uint32_t reconnect_count = 3;
  };
  OnvifSourceManager(std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, Settings settings);

  const Settings& settings() const { return settings_; }
  const std::shared_ptr<ostrivel::sdk::StreamManager>& stream_manager() const { return stream_manager_; }

  // A source whose loop still runs gets one more reference (and is returned); otherwise none.
  std::shared_ptr<OnvifSource> reuse(const std::string& stream_path);
  // Stores `fresh` under its path unless a running one is there, which gets a reference instead
  // and is returned; `fresh` (ref_count 1) is returned when it was stored.
  std::shared_ptr<OnvifSource> insert_or_reuse(std::shared_ptr<OnvifSource> fresh);
  // Drops one reference; the last one stops the source. False when there is no such source.
  bool release(const std::string& stream_path);
  std::vector<OnvifSourceInfo> list_sources() const;
  // Cancels every source (the plugin's shutdown).
  void stop_all();

 private:
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  Settings settings_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OnvifSource>> sources_;
};

}  // namespace plugin_onvif
