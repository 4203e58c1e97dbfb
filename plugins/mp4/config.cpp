/*
 * Converts the plugin's settings between JSON and Mp4PluginConfig. Reading starts from the
 * defaults, overwrites the keys that are present and stops at the first bad value. Keys the plugin
 * does not know are gathered and handed to the network configuration reader, whose error is passed
 * on; writing merges the network part back into the same flat object.
 */
#include "mp4/config.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "base/time/bounds.hpp"

namespace plugin_mp4 {
namespace {

using ostrivel::Err;
using ostrivel::Result;

Result<void, std::string> read_bool(const nlohmann::json& v, const char* key, bool& out) {
  if (!v.is_boolean()) return Err{fmt::format("invalid type for `{}`: expected a boolean", key)};
  out = v.get<bool>();
  return {};
}

// The bound is checked on the 64-bit value before the cast to U, so 4294967296 for a 32-bit field
// is refused rather than cut to 0.
template <typename U>
Result<void, std::string> read_unsigned(const nlohmann::json& v, const char* key, U& out,
                                        std::uint64_t max = std::numeric_limits<U>::max()) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > max) return Err{fmt::format("value out of range for `{}`", key)};
    out = static_cast<U>(x);
    return {};
  }
  // is_number_integer also holds for unsigned values, so the order of the tests matters. The JSON
  // parser stores non-negative integers as unsigned, so -5 ends here as out of range, while 5.0
  // gets the type error below.
  if (v.is_number_integer()) return Err{fmt::format("value out of range for `{}`", key)};
  return Err{fmt::format("invalid type for `{}`: expected an unsigned integer", key)};
}

}  // namespace

Mp4PluginConfig Mp4PluginConfig::defaults() { return Mp4PluginConfig{}; }

Result<Mp4PluginConfig, std::string> Mp4PluginConfig::from_json(const nlohmann::json& j) {
  if (!j.is_object()) return Err{std::string("the section is not a mapping")};
  Mp4PluginConfig c;
  nlohmann::json rest = nlohmann::json::object();
  for (const auto& [key, v] : j.items()) {
    // Starts as success: the branches that do not assign it return their own errors or cannot
    // fail, and must pass the check after the chain.
    Result<void, std::string> r;
    if (key == "enable") r = read_bool(v, "enable", c.enable);
    else if (key == "fragment") r = read_bool(v, "fragment", c.fragment);
    else if (key == "auto_recovery") r = read_bool(v, "auto_recovery", c.auto_recovery);
    else if (key == "record_path" || key == "filename_pattern") {
      if (!v.is_string()) return Err{fmt::format("invalid type for `{}`: expected a string", key)};
      (key == "record_path" ? c.record_path : c.filename_pattern) = v.get<std::string>();
    } else if (key == "fragment_duration") r = read_unsigned(v, "fragment_duration", c.fragment_duration, ostrivel::base::kMaxDurationSecs);
    else if (key == "max_file_size") r = read_unsigned(v, "max_file_size", c.max_file_size);
    else if (key == "max_duration") r = read_unsigned(v, "max_duration", c.max_duration, ostrivel::base::kMaxDurationSecs);
    else if (key == "before_duration") r = read_unsigned(v, "before_duration", c.before_duration, ostrivel::base::kMaxDurationSecs);
    else if (key == "after_duration") r = read_unsigned(v, "after_duration", c.after_duration, ostrivel::base::kMaxDurationSecs);
    else if (key == "expire_days") r = read_unsigned(v, "expire_days", c.expire_days);
    else if (key == "disk_max_percent") {
      // Integers and fractions are both accepted, and no range is applied.
      if (!v.is_number()) return Err{std::string("invalid type for `disk_max_percent`: expected a number")};
      c.disk_max_percent = v.get<double>();
    } else {
      rest[key] = v;
    }
    if (!r) return Err{r.error()};
  }
  auto net = ostrivel::sdk::network::network_config_from_json(rest);
  if (!net) return Err{net.error()};
  c.network = *net;
  return c;
}

nlohmann::json Mp4PluginConfig::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  o["enable"] = enable;
  ostrivel::sdk::network::network_config_to_json(network, o);
  o["record_path"] = record_path;
  o["fragment"] = fragment;
  o["fragment_duration"] = fragment_duration;
  o["max_file_size"] = max_file_size;
  o["max_duration"] = max_duration;
  o["before_duration"] = before_duration;
  o["after_duration"] = after_duration;
  o["expire_days"] = expire_days;
  // JSON has no notation for infinity or NaN, so such a value is written as null.
  if (std::isfinite(disk_max_percent)) o["disk_max_percent"] = disk_max_percent;
  else o["disk_max_percent"] = nullptr;
  o["auto_recovery"] = auto_recovery;
  o["filename_pattern"] = filename_pattern;
  return o;
}

}  // namespace plugin_mp4
