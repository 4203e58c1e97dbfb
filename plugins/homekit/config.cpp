#include "homekit/config.hpp"

#include <limits>

namespace plugin_homekit {
namespace {

using json = nlohmann::json;

bool rd(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool rd(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
  out = v.get<std::uint64_t>();
  return true;
}
bool rd(const json& v, std::uint32_t& out) {
  std::uint64_t x = 0;
  if (!rd(v, x) || x > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(x);
  return true;
}
bool rd(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool rd(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!rd(v, s)) return false;
  out = std::move(s);
  return true;
}
bool rd(const json& v, std::uint16_t& out) {
  std::uint64_t x = 0;
  if (!rd(v, x) || x > 65535) return false;
  out = static_cast<std::uint16_t>(x);
  return true;
}
std::optional<DeviceConfig> read_device_config(const json& j);
std::optional<DiscoveryConfig> read_discovery(const json& j);
bool rd(const json& v, DiscoveryConfig& out) {
  auto d = read_discovery(v);
  if (!d) return false;
  out = *d;
  return true;
}
bool rd(const json& v, std::vector<DeviceConfig>& out) {
  if (!v.is_array()) return false;
  for (const auto& d : v) {
    auto c = read_device_config(d);
    if (!c) return false;
    out.push_back(std::move(*c));
  }
  return true;
}

// Reads the fields named in `keys` (declaration order) from an object or an array.
template <typename... F>
bool read_fields(const json& j, const char* const (&keys)[sizeof...(F)], std::size_t required, F&... fields) {
  constexpr std::size_t n = sizeof...(F);
  if (j.is_array()) {
    if (j.size() > n || j.size() < required) return false;
    std::size_t i = 0;
    return ((i >= j.size() ? (++i, true) : rd(j[i++], fields)) && ...);
  }
  if (!j.is_object()) return false;
  std::size_t i = 0, found = 0;
  bool ok = true;
  auto one = [&](auto& f) {
    const char* key = keys[i];
    if (auto it = j.find(key); it != j.end()) {
      ok = ok && rd(*it, f);
      if (i < required) ++found;
    }
    ++i;
  };
  (one(fields), ...);
  return ok && found == required;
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

}  // namespace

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
