#pragma once
// The WebTransport plugin's section: nine keys, read strictly (a wrong value is an error with a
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

  bool operator==(const WebTransportConfig&) const = default;
  nlohmann::json to_json() const;
};

// An object (exact snake_case keys, others skipped) or an array in declaration order (at most
// nine). The error is the reader's message naming the key or position at fault.
ostrivel::Result<WebTransportConfig, std::string> read_webtransport_config(const nlohmann::json& j);

}  // namespace plugin_webtransport
