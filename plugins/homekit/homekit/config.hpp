#pragma once
// The "homekit" section: camera accessories and discovery settings, kept but not acted on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace plugin_homekit {

struct DeviceConfig {
  std::string name;
  std::optional<std::string> accessory_id;
  std::string ip;
  std::uint16_t port = 4000;
  std::optional<std::string> pairing_code;  // secret: never logged or returned
  std::optional<std::string> ltpk;
  std::optional<std::string> ltsk;  // secret: never logged or returned
  std::string stream_path;
  std::optional<std::string> audio_stream_path;
  bool enable_snapshot = true;
  bool enable_recording = false;
  bool enable_two_way_audio = true;
  std::string video_codec = "h264";
};

struct DiscoveryConfig {
  bool enabled = true;
  std::uint32_t interval = 60;
  std::uint32_t timeout = 5;
};

struct HomeKitConfig {
  bool enable = false;
  std::vector<DeviceConfig> devices;
  DiscoveryConfig discovery;
  std::string preferred_codec = "h264";
};

// Read by the one record reader; a wrong type, a device without name, ip or stream path or an
// overlong array rejects the whole value with the reader's error.
ostrivel::Result<HomeKitConfig, std::string> read_homekit_config(const nlohmann::json& j);
nlohmann::json defaults_json(const HomeKitConfig& c);

}  // namespace plugin_homekit
