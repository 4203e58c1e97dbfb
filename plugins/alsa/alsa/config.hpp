#pragma once
// The "alsa" section and its device records.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace plugin_alsa {

struct DeviceConfig {
  std::string name;
  std::string device;  // "hw:C,D" or a node path
  std::string type = "capture";
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::string format = "s16_le";
  std::optional<std::string> stream_path;
  std::uint32_t volume = 100;
  std::optional<std::string> sync_with;
  std::map<std::string, std::string> params;
};

struct AlsaConfig {
  bool enable = false;
  std::vector<DeviceConfig> devices;
  bool auto_detect = true;
  std::string default_format = "s16_le";
  std::uint32_t default_sample_rate = 16000;
  std::uint32_t default_channels = 1;
  std::uint64_t timeout = 5000;
};

// Read by the one record reader; a wrong type, a missing name/device or an overlong array
// rejects the whole value with the reader's error.
ostrivel::Result<AlsaConfig, std::string> read_alsa_config(const nlohmann::json& j);
ostrivel::Result<DeviceConfig, std::string> read_device_config(const nlohmann::json& j);
nlohmann::json to_json(const AlsaConfig& c);

}  // namespace plugin_alsa
