#include "v4l2/config.hpp"

#include <limits>

namespace plugin_v4l2 {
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
