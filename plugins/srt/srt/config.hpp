#pragma once
// The "srt" configuration section.
#include "sdk/config/key_table.hpp"
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace plugin_srt {

struct SrtPluginConfig {
  bool enable = true;
  std::string listen_addr = ":6000";
  // A secret: never logged, never shown.
  std::optional<std::string> passphrase;
  std::uint32_t latency_ms = 120;
  std::uint64_t max_bandwidth = 0;
  // SRT connections at once, handshakes under way included; the one past it is refused in the
  // handshake.
  std::uint32_t max_connections = 10000;
  // Of them, from one address (an IPv6 /64); 0: a tenth of max_connections.
  std::uint32_t max_connections_per_address = 0;
  // A publisher that has sent no media this long after its handshake, or none for the idle bound
  // since its last, is closed (both at most kMaxTimeoutMs).
  std::uint32_t first_data_timeout_ms = 10000;
  std::uint32_t idle_timeout_ms = 30000;

  // A configuration that cannot be read names the field ("invalid type for `latency_ms`").
  static ostrivel::Result<SrtPluginConfig, std::string> from_json(const nlohmann::json& j);
  // The keys from_json reads its own fields under (the network part's are those of its schema).
  static const ostrivel::sdk::config::KeyTable& keys();
  // Whether the value holds a passphrase at all (read or not; an empty text is none): such a
  // section never falls back to the unencrypted defaults.
  static bool mentions_passphrase(const nlohmann::json& j);
  // What keeps a configuration that reads from starting (a passphrase libsrt cannot take), in the
  // start's own words; a save is refused with the same text.
  std::optional<std::string> start_refusal() const;
};

inline constexpr std::uint32_t kMaxTimeoutMs = 300000;

// libsrt takes passphrases of 10 to 79 bytes only.
bool valid_passphrase(const std::string& p);

}  // namespace plugin_srt
