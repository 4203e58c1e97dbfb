#pragma once
// The "hls" configuration section.
#include "sdk/config/key_table.hpp"
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "sdk/network/config.hpp"

namespace plugin_hls {

struct HlsPluginConfig {
  bool enable = true;
  ostrivel::sdk::network::PluginNetworkConfig network;
  std::uint64_t segment_duration = 6;  // seconds
  std::uint64_t max_segments = 5;
  std::string output_dir = "./hls";
  bool write_to_disk = true;
  bool low_latency = false;
  double part_duration = 0.2;
  bool delete_old_segments = true;

  static HlsPluginConfig defaults();
  // Reads a configuration object. A breach names the field ("invalid type for `max_segments`");
  // the caller then falls back to defaults() as a whole.
  static ostrivel::Result<HlsPluginConfig, std::string> from_json(const nlohmann::json& j);
  // The keys from_json reads its own fields under (the network part's are those of its schema).
  static const ostrivel::sdk::config::KeyTable& keys();
  nlohmann::json to_json() const;
};

}  // namespace plugin_hls
