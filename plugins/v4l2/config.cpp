#include "v4l2/config.hpp"

#include <limits>

#include "sdk/config/json_record.hpp"

namespace plugin_v4l2 {
using json = nlohmann::json;
using ostrivel::sdk::config::read_fields;

// The plugin's own records inside its section (found by the shared field reader).
bool read_json_value(const json& v, std::vector<DeviceConfig>& out) {
  if (!v.is_array()) return false;
  for (const auto& d : v) {
    auto c = read_device_config(d);
    if (!c) return false;
    out.push_back(std::move(*c));
  }
  return true;
}

std::optional<DeviceConfig> read_device_config(const json& j) {
  DeviceConfig c;
  static const char* const keys[] = {"name", "path", "width", "height", "fps", "format", "input", "stream_path", "params"};
  if (!read_fields(j, keys, 2, c.name, c.path, c.width, c.height, c.fps, c.format, c.input, c.stream_path, c.params))
    return std::nullopt;
  return c;
}

std::optional<V4l2Config> read_v4l2_config(const json& j) {
  V4l2Config c;
  static const char* const keys[] = {"enable", "devices", "auto_detect", "watch_hotplug", "input", "buffer_count", "timeout"};
  if (!read_fields(j, keys, 0, c.enable, c.devices, c.auto_detect, c.watch_hotplug, c.input, c.buffer_count, c.timeout))
    return std::nullopt;
  return c;
}

}  // namespace plugin_v4l2
