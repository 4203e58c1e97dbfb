#include "homekit/config.hpp"

#include <limits>

#include "sdk/config/json_record.hpp"

namespace plugin_homekit {
using json = nlohmann::json;
using ostrivel::sdk::config::read_fields;

// The plugin's own records inside its section (found by the shared field reader).
std::optional<DeviceConfig> read_device_config(const json& j);
std::optional<DiscoveryConfig> read_discovery(const json& j);
bool read_json_value(const json& v, DiscoveryConfig& out) {
  auto d = read_discovery(v);
  if (!d) return false;
  out = *d;
  return true;
}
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
  static const char* const keys[] = {"name", "accessory_id", "ip", "port", "pairing_code", "ltpk", "ltsk",
                                     "stream_path", "audio_stream_path", "enable_snapshot", "enable_recording",
                                     "enable_two_way_audio", "video_codec"};
  // name, ip and stream_path are required: read with presence checks below.
  if (!read_fields(j, keys, 0, c.name, c.accessory_id, c.ip, c.port, c.pairing_code, c.ltpk, c.ltsk, c.stream_path,
                   c.audio_stream_path, c.enable_snapshot, c.enable_recording, c.enable_two_way_audio, c.video_codec))
    return std::nullopt;
  if (j.is_object()) {
    for (const char* k : {"name", "ip", "stream_path"})
      if (!j.contains(k)) return std::nullopt;
  } else if (j.size() < 8) {
    return std::nullopt;
  }
  return c;
}

std::optional<DiscoveryConfig> read_discovery(const json& j) {
  DiscoveryConfig c;
  static const char* const keys[] = {"enabled", "interval", "timeout"};
  if (!read_fields(j, keys, 0, c.enabled, c.interval, c.timeout)) return std::nullopt;
  return c;
}

std::optional<HomeKitConfig> read_homekit_config(const json& j) {
  HomeKitConfig c;
  static const char* const keys[] = {"enable", "devices", "discovery", "preferred_codec"};
  if (!read_fields(j, keys, 0, c.enable, c.devices, c.discovery, c.preferred_codec)) return std::nullopt;
  return c;
}

json defaults_json(const HomeKitConfig& c) {
  return {{"enable", c.enable},
          {"devices", json::array()},
          {"discovery", {{"enabled", c.discovery.enabled}, {"interval", c.discovery.interval}, {"timeout", c.discovery.timeout}}},
          {"preferred_codec", c.preferred_codec}};
}

}  // namespace plugin_homekit
