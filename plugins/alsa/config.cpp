#include "alsa/config.hpp"

#include <limits>

namespace plugin_alsa {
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
bool rd(const json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  for (const auto& [k, x] : v.items()) {
    if (!x.is_string()) return false;
    out[k] = x.get<std::string>();
  }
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

}  // namespace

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
