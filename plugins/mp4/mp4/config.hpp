#pragma once
// The MP4 plugin's configuration section.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "sdk/network/config.hpp"

namespace plugin_mp4 {

struct Mp4PluginConfig {
  bool enable = true;
  std::string record_path = "./recordings";
  // Fragmented files stay readable while they grow and after a crash; otherwise the index is
  // written when the recording ends.
  bool fragment = false;
  std::uint64_t fragment_duration = 5;  // seconds per fragment
  // Kept for the configuration centre; they have no effect on recording.
  std::uint64_t max_file_size = 0;
  std::uint64_t max_duration = 0;
  std::uint64_t before_duration = 10;
  std::uint64_t after_duration = 10;
  std::uint32_t expire_days = 0;      // 0: files never expire
  double disk_max_percent = 0.0;      // only decides whether the cleaner runs
  bool auto_recovery = true;
  std::string filename_pattern = "{stream}_{date}_{time}.mp4";
  ostrivel::sdk::network::PluginNetworkConfig network;

  static Mp4PluginConfig defaults();
  // Reads a configuration object; the error names the offending key.
  static ostrivel::Result<Mp4PluginConfig, std::string> from_json(const nlohmann::json& j);
  // The default configuration as the configuration centre shows it (network part flattened in).
  nlohmann::json to_json() const;
};

}  // namespace plugin_mp4
