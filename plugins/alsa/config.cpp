#include "alsa/config.hpp"

#include <limits>

#include "sdk/config/json_record.hpp"

namespace plugin_alsa {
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
  static const char* const keys[] = {"name", "device", "type", "channels", "sample_rate", "format", "stream_path", "volume", "sync_with", "params"};
  if (!read_fields(j, keys, 2, c.name, c.device, c.type, c.channels, c.sample_rate, c.format, c.stream_path, c.volume,
                   c.sync_with, c.params))
    return std::nullopt;
  return c;
}

std::optional<AlsaConfig> read_alsa_config(const json& j) {
  AlsaConfig c;
  static const char* const keys[] = {"enable", "devices", "auto_detect", "default_format", "default_sample_rate", "default_channels", "timeout"};
  if (!read_fields(j, keys, 0, c.enable, c.devices, c.auto_detect, c.default_format, c.default_sample_rate,
                   c.default_channels, c.timeout))
    return std::nullopt;
  return c;
}

json to_json(const AlsaConfig& c) {
  json devices = json::array();
  for (const auto& d : c.devices) {
    devices.push_back({{"name", d.name}, {"device", d.device}, {"type", d.type}, {"channels", d.channels},
                       {"sample_rate", d.sample_rate}, {"format", d.format},
                       {"stream_path", d.stream_path ? json(*d.stream_path) : json()}, {"volume", d.volume},
                       {"sync_with", d.sync_with ? json(*d.sync_with) : json()}, {"params", d.params}});
  }
  return {{"enable", c.enable}, {"devices", devices}, {"auto_detect", c.auto_detect},
          {"default_format", c.default_format}, {"default_sample_rate", c.default_sample_rate},
          {"default_channels", c.default_channels}, {"timeout", c.timeout}};
}

}  // namespace plugin_alsa
