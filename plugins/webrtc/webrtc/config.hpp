#pragma once
// The "webrtc" configuration section.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sdk/network/config.hpp"
#include "transport/peer_connection.hpp"

namespace plugin_webrtc {

using IceServer = transport::IceServer;

struct WebRtcConfig {
  bool enable = true;
  ostrivel::sdk::network::PluginNetworkConfig network;
  std::vector<IceServer> ice_servers;
  std::string port_range = "udp:9000-9100";  // kept as text; only the configuration centre checks it
  std::uint64_t pli_interval = 2;            // seconds between keyframe requests to a publisher; 0: none
  bool enable_cors = true;
  std::vector<std::string> cors_origins{"*"};
  std::uint32_t jitter_buffer_min_ms = 0;  // reserved
  std::uint32_t jitter_buffer_max_ms = 0;  // reserved

  static WebRtcConfig defaults() { return {}; }
  // Reads a configuration object. The error names the offending field; the caller then uses
  // defaults() as a whole.
  static ostrivel::Result<WebRtcConfig, std::string> from_json(const nlohmann::json& j);
  // The defaults as the configuration centre shows them.
  nlohmann::json to_json() const;
};

// Reads the section the way init does: defaults when absent or not an object; on a bad value
// the defaults too, with a WARN naming the field.
WebRtcConfig read_webrtc_config(const nlohmann::json* section);

}  // namespace plugin_webrtc
