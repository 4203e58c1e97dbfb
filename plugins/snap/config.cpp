#include "snap/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <set>

namespace plugin_snap {
namespace {

using json = nlohmann::json;
using ostrivel::Err;
using Error = std::optional<std::string>;

template <typename T>
Error read_uint(const json& v, std::string_view key, T& out) {
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (!whole || v.get<std::uint64_t>() > std::numeric_limits<T>::max())
    return fmt::format("invalid value for `{}`, expected an integer from 0 to {}", key,
                       static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
  out = static_cast<T>(v.get<std::uint64_t>());
  return std::nullopt;
}
Error read_text(const json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return fmt::format("invalid type for `{}`, expected a string", key);
  out = v.get<std::string>();
  return std::nullopt;
}
Error read_bool(const json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return fmt::format("invalid type for `{}`, expected a boolean", key);
  out = v.get<bool>();
  return std::nullopt;
}

constexpr std::array<std::string_view, 14> kSnapFields = {
    "enable",           "ffmpeg_path",      "output_path",    "format",         "quality",
    "width",            "height",           "query_time_delta", "watermark_enabled", "watermark_text",
    "watermark_font",   "watermark_font_size", "watermark_position", "watermark_color"};

Error read_snap_field(std::size_t i, const json& f, SnapPluginConfig& c) {
  const auto k = kSnapFields[i];
  switch (i) {
    case 0: return read_bool(f, k, c.enable);
    case 1: return read_text(f, k, c.ffmpeg_path);
    case 2: return read_text(f, k, c.output_path);
    case 3: return read_text(f, k, c.format);
    case 4: return read_uint(f, k, c.quality);
    case 5: return read_uint(f, k, c.width);
    case 6: return read_uint(f, k, c.height);
    case 7: return read_uint(f, k, c.query_time_delta);
    case 8: return read_bool(f, k, c.watermark_enabled);
    case 9: return read_text(f, k, c.watermark_text);
    case 10: return read_text(f, k, c.watermark_font);
    case 11: return read_uint(f, k, c.watermark_font_size);
    case 12: return read_text(f, k, c.watermark_position);
    default: return read_text(f, k, c.watermark_color);
  }
}

}  // namespace

ostrivel::Result<SnapPluginConfig, std::string> read_snap_config(const json& v) {
  SnapPluginConfig c;
  if (v.is_object()) {
    for (std::size_t i = 0; i < kSnapFields.size(); ++i) {
      auto it = v.find(std::string(kSnapFields[i]));
      if (it == v.end()) continue;
      if (auto e = read_snap_field(i, *it, c)) return Err{*e};
    }
    return c;
  }
  if (v.is_array()) {
    if (v.size() > kSnapFields.size())
      return Err{fmt::format("invalid length {}, expected struct SnapPluginConfig with 14 elements", v.size())};
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto e = read_snap_field(i, v[i], c)) return Err{*e};
    return c;
  }
  return Err{std::string("invalid type, expected struct SnapPluginConfig")};
}

ostrivel::Result<MjpegConfig, std::string> read_mjpeg_config(const json& v) {
  static constexpr std::array<std::string_view, 5> kFields = {"quality", "max_fps", "max_connections", "cpu_limit",
                                                              "cache_duration_ms"};
  MjpegConfig c;
  auto read = [&](std::size_t i, const json& f) -> Error {
    switch (i) {
      case 0: return read_uint(f, kFields[i], c.quality);
      case 1: return read_uint(f, kFields[i], c.max_fps);
      case 2: return read_uint(f, kFields[i], c.max_connections);
      case 3: return read_uint(f, kFields[i], c.cpu_limit);
      default: return read_uint(f, kFields[i], c.cache_duration_ms);
    }
  };
  if (v.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = v.find(std::string(kFields[i]));
      if (it == v.end()) return Err{fmt::format("missing field `{}`", kFields[i])};
      if (auto e = read(i, *it)) return Err{*e};
    }
    return c;
  }
  if (v.is_array()) {
    if (v.size() != kFields.size())
      return Err{fmt::format("invalid length {}, expected struct MjpegConfig with 5 elements", v.size())};
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto e = read(i, v[i])) return Err{*e};
    return c;
  }
  return Err{std::string("invalid type, expected struct MjpegConfig")};
}

nlohmann::ordered_json write_snap_config(const SnapPluginConfig& c) {
  nlohmann::ordered_json j;
  j["enable"] = c.enable;
  j["ffmpeg_path"] = c.ffmpeg_path;
  j["output_path"] = c.output_path;
  j["format"] = c.format;
  j["quality"] = c.quality;
  j["width"] = c.width;
  j["height"] = c.height;
  j["query_time_delta"] = c.query_time_delta;
  j["watermark_enabled"] = c.watermark_enabled;
  j["watermark_text"] = c.watermark_text;
  j["watermark_font"] = c.watermark_font;
  j["watermark_font_size"] = c.watermark_font_size;
  j["watermark_position"] = c.watermark_position;
  j["watermark_color"] = c.watermark_color;
  return j;
}

}  // namespace plugin_snap
