#pragma once
// The "mix" section, read by the one record reader: all five members required (or an array of
// exactly five), whole numbers below 2^32 (no fraction, even 30.0; no sign), a boolean switch;
// anything else is refused whole.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace plugin_mix {

struct MixConfig {
  bool enable = false;
  std::uint32_t max_streams = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const MixConfig&, const MixConfig&) = default;
};

// What the plugin starts from before any configuration was read.
inline MixConfig mix_starting_config() { return MixConfig{false, 4, 1920, 1080, 30}; }

ostrivel::Result<MixConfig, std::string> read_mix_config(const nlohmann::json& v);
nlohmann::json write_mix_config(const MixConfig& c);

}  // namespace plugin_mix
