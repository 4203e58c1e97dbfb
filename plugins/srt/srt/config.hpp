#pragma once
// The "srt" configuration section.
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

  // A configuration that cannot be read names the field ("invalid type for `latency_ms`").
  static ostrivel::Result<SrtPluginConfig, std::string> from_json(const nlohmann::json& j);
  // Whether the value holds a passphrase at all (read or not): such a section never falls back to
  // the unencrypted defaults.
  static bool mentions_passphrase(const nlohmann::json& j);
};

// libsrt takes passphrases of 10 to 79 bytes only.
bool valid_passphrase(const std::string& p);

}  // namespace plugin_srt
