#pragma once
// The WebTransport plugin's section: nine keys that may also come as an array in their order, and
// the bounds of the listener, by name only; read strictly (a wrong value is an error with a
// message, never silently mended), written back as a JSON object.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace plugin_webtransport {

struct WebTransportConfig {
  bool enable = true;
  std::string listen_addr = "0.0.0.0:4433";
  std::string cert_file;
  std::string key_file;
  // The five below are kept and shown in the schema only: the QUIC transport has fixed settings.
  std::vector<std::string> allowed_origins;
  std::uint32_t max_streams = 100;
  bool enable_datagrams = true;
  std::uint64_t max_datagram_size = 65535;
  std::uint64_t idle_timeout = 30;  // seconds
  // The listener's bounds: connections held at once (handshaking or not) in all and from one IP
  // address, the one past either refused at its first packet; and how long a handshaken
  // connection may go without opening a stream (where its session request would come).
  std::uint32_t max_connections = 10000;
  std::uint32_t max_connections_per_address = 100;
  std::uint32_t session_timeout = 10;  // seconds

  bool operator==(const WebTransportConfig&) const = default;
  nlohmann::json to_json() const;
};

// An object (exact snake_case keys, others skipped) or an array of the first nine in declaration
// order. The error is the reader's message naming the key or position at fault.
ostrivel::Result<WebTransportConfig, std::string> read_webtransport_config(const nlohmann::json& j);

}  // namespace plugin_webtransport
