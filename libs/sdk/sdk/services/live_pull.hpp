#pragma once
// The pull proxies the live plugin's robots run: each fetches a remote stream and publishes it
// under a local stream path. Plain calls that return at once; an error means nothing changed.
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace ostrivel::sdk {

enum class PullProtocol : std::uint8_t { Rtmp = 0, Rtsp = 1, Srt = 2, Hls = 3, Flv = 4, WebRtc = 5, Mp4 = 6 };

struct PullProxyConfig {
  std::string name;
  std::string stream_path;
  std::string pull_url;
  std::uint64_t id = 0;  // 0: the service assigns one
  std::uint64_t reconnect_interval_secs = 30;
  std::uint64_t max_reconnect_interval_secs = 5;
  std::uint32_t reconnect_disabled = 0;
  bool pull_on_start = false;
  bool audio = true;
  bool stop_on_idle = false;
  PullProtocol protocol = PullProtocol::Rtmp;
};

// 0 offline (stopped), 1 online, 2 active (publishing), 3 disabled, 4 error, 5 connecting.
enum class PullProxyState : std::uint8_t { Offline = 0, Online = 1, Active = 2, Disabled = 3, Error = 4, Connecting = 5 };

class LiveAuxService {
 public:
  virtual ~LiveAuxService() = default;
  virtual Result<std::uint64_t, std::string> add_pull_proxy(const PullProxyConfig& config) = 0;
  virtual Result<void, std::string> remove_pull_proxy(std::uint64_t id) = 0;
  virtual Result<void, std::string> start_pull_proxy(std::uint64_t id) = 0;
  virtual Result<void, std::string> stop_pull_proxy(std::uint64_t id) = 0;
  virtual PullProxyState pull_proxy_status(std::uint64_t id) = 0;
  virtual Result<void, std::string> update_pull_proxy(std::uint64_t id, const PullProxyConfig& config) = 0;
};

}  // namespace ostrivel::sdk
