#pragma once
// The "snap" section and the separate "mjpeg" section, with their JSON forms: an object (names
// exact, others ignored) or an array in declaration order; exact value kinds and whole numbers
// in range, or the whole record is refused.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace plugin_snap {

struct SnapPluginConfig {
  bool enable = true;
  std::string ffmpeg_path = "ffmpeg";
  std::string output_path = "./snapshots";
  std::string format = "jpg";
  std::uint8_t quality = 85;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t query_time_delta = 60;
  bool watermark_enabled = false;
  std::string watermark_text;
  std::string watermark_font;
  std::uint32_t watermark_font_size = 24;
  std::string watermark_position = "bottom-right";
  std::string watermark_color = "white";
  // FFmpeg children running at once; further captures wait a little for a turn, then are refused.
  std::uint32_t max_concurrent_captures = 4;
};

// The largest `max_concurrent_captures` taken; 0 counts as 1.
inline constexpr std::uint32_t kMaxConcurrentCaptures = 64;

struct MjpegConfig {
  std::uint8_t quality = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t max_connections = 0;
  std::uint8_t cpu_limit = 0;
  std::uint64_t cache_duration_ms = 0;
};

// Missing members (or trailing array values) keep their defaults; more than fifteen values fail.
ostrivel::Result<SnapPluginConfig, std::string> read_snap_config(const nlohmann::json& v);
// Every member is required ("missing field `{}`"); an array needs exactly five values.
ostrivel::Result<MjpegConfig, std::string> read_mjpeg_config(const nlohmann::json& v);
// The fifteen members in declaration order.
nlohmann::ordered_json write_snap_config(const SnapPluginConfig& c);

}  // namespace plugin_snap
