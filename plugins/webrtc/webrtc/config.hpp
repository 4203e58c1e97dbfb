#pragma once
// The "webrtc" configuration section.
#include "sdk/config/key_table.hpp"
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
  // Sessions at once, WHIP and WHEP together: a thousand-viewer fan-out fits twice over, and at
  // about two descriptors a session the process keeps most of its descriptors for the listeners.
  std::uint32_t max_sessions = 2000;
  // Of those, how many may still be setting up (ICE and DTLS not done): what anonymous offers can
  // hold at once, each with its sockets and over 100 KB until it connects or fails within seconds.
  // A join wave of a few hundred viewers still passes.
  std::uint32_t max_pending_sessions = 500;
  // What one source address (an IPv6 peer by its /64) may hold of each: 0 is a tenth of the bound,
  // so one address cannot turn everyone else away.
  std::uint32_t max_sessions_per_address = 0;
  std::uint32_t max_pending_sessions_per_address = 0;
  // The largest either bound may be set to, as each listener's connection bound.
  static constexpr std::uint32_t kMaxSessionsBound = 10000;

  static WebRtcConfig defaults() { return {}; }
  // Reads a configuration object. The error names the offending field; the caller then uses
  // defaults() as a whole.
  static ostrivel::Result<WebRtcConfig, std::string> from_json(const nlohmann::json& j);
  // What the start names of a configuration that reads (a save refuses it): a jitter buffer whose
  // minimum is above its maximum.
  ostrivel::Result<void, std::string> check() const;
  // The other spellings from_json takes of its fields (the rest are read under their own names).
  static const ostrivel::sdk::config::KeyTable& keys();
  // The defaults as the configuration centre shows them.
  nlohmann::json to_json() const;
};

// Reads the section the way init does: defaults when absent or not an object; on a bad value
// the defaults too, with a WARN naming the field.
WebRtcConfig read_webrtc_config(const nlohmann::json* section);

}  // namespace plugin_webrtc
