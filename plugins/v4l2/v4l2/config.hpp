#pragma once
// The "v4l2" section: the plugin switch, the cameras and the scan settings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace plugin_v4l2 {

struct DeviceConfig {
  std::string name;
  std::string path;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 30;
  std::string format = "mjpeg";
  std::uint32_t input = 0;
  std::optional<std::string> stream_path;
  std::map<std::string, std::string> params;

  std::string effective_stream_path() const { return stream_path ? *stream_path : "live/" + name; }
};

struct V4l2Config {
  bool enable = false;
  std::vector<DeviceConfig> devices;
  bool auto_detect = true;
  bool watch_hotplug = true;
  std::uint32_t input = 0;
  std::uint32_t buffer_count = 4;
  std::uint64_t timeout = 5000;
};

// Read by the one record reader: objects by key or arrays in field order; a wrong type, a
// missing name/path or an overlong array rejects the whole value with the reader's error.
ostrivel::Result<V4l2Config, std::string> read_v4l2_config(const nlohmann::json& j);
ostrivel::Result<DeviceConfig, std::string> read_device_config(const nlohmann::json& j);

}  // namespace plugin_v4l2
