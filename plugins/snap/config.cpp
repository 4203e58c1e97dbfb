/*
 * Converts the snapshot and MJPEG sections between JSON and their structs. Each reader first
 * passes the JSON through read_record with its shape and returns that error text unchanged, then
 * copies the checked members out. The snapshot section has a writer too. A new snapshot setting
 * therefore needs an entry in the shape, the reader and the writer.
 */
#include "snap/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "sdk/http/record.hpp"

namespace plugin_snap {
namespace {

using json = nlohmann::json;
using ostrivel::Err;
namespace http = ostrivel::sdk::http;

// Both sections in the one record reader's terms; no member may be null.
const http::BodyShape kSnapShape{"SnapPluginConfig",
                                 {{"enable", http::FieldKind::Bool, false, false},
                                  {"ffmpeg_path", http::FieldKind::String, false, false},
                                  {"output_path", http::FieldKind::String, false, false},
                                  {"format", http::FieldKind::String, false, false},
                                  {"quality", http::FieldKind::U8, false, false},
                                  {"width", http::FieldKind::U32, false, false},
                                  {"height", http::FieldKind::U32, false, false},
                                  {"query_time_delta", http::FieldKind::U32, false, false},
                                  {"watermark_enabled", http::FieldKind::Bool, false, false},
                                  {"watermark_text", http::FieldKind::String, false, false},
                                  {"watermark_font", http::FieldKind::String, false, false},
                                  {"watermark_font_size", http::FieldKind::U32, false, false},
                                  {"watermark_position", http::FieldKind::String, false, false},
                                  {"watermark_color", http::FieldKind::String, false, false},
                                  {"max_concurrent_captures", http::FieldKind::U32, false, false, nullptr,
                                   kMaxConcurrentCaptures}}};
// The first flag is true for these members and false for the snapshot ones. It goes with how they
// are read: read_mjpeg_config uses at(), which throws on a missing key, while read_snap_config
// supplies defaults.
const http::BodyShape kMjpegShape{"MjpegConfig",
                                  {{"quality", http::FieldKind::U8, true, false},
                                   {"max_fps", http::FieldKind::U32, true, false},
                                   {"max_connections", http::FieldKind::U32, true, false},
                                   {"cpu_limit", http::FieldKind::U8, true, false},
                                   {"cache_duration_ms", http::FieldKind::U64, true, false, nullptr, http::kMaxDurationMillis}}};

}  // namespace

// Starts from a default SnapPluginConfig and overwrites it member by member, so a setting that is
// not given keeps the struct's default.
ostrivel::Result<SnapPluginConfig, std::string> read_snap_config(const json& v) {
  auto read = http::read_record(v, kSnapShape);
  if (auto* e = std::get_if<std::string>(&read)) return Err{std::move(*e)};
  // Everything below reads the checked record, not v. value() throws on a mismatched type and does
  // not check integer ranges: 300 converted to a uint8_t would come out as 44. Each kind in the
  // shape must therefore match the type of its struct member.
  const auto& r = std::get<json>(read);
  SnapPluginConfig c;
  c.enable = r.value("enable", c.enable);
  c.ffmpeg_path = r.value("ffmpeg_path", c.ffmpeg_path);
  c.output_path = r.value("output_path", c.output_path);
  c.format = r.value("format", c.format);
  c.quality = r.value("quality", c.quality);
  c.width = r.value("width", c.width);
  c.height = r.value("height", c.height);
  c.query_time_delta = r.value("query_time_delta", c.query_time_delta);
  c.watermark_enabled = r.value("watermark_enabled", c.watermark_enabled);
  c.watermark_text = r.value("watermark_text", c.watermark_text);
  c.watermark_font = r.value("watermark_font", c.watermark_font);
  c.watermark_font_size = r.value("watermark_font_size", c.watermark_font_size);
  c.watermark_position = r.value("watermark_position", c.watermark_position);
  c.watermark_color = r.value("watermark_color", c.watermark_color);
  // Raises 0 to 1, so the configuration never carries a bound that leaves room for no capture at
  // all. The upper bound is given in the shape.
  c.max_concurrent_captures = std::max<std::uint32_t>(1, r.value("max_concurrent_captures", c.max_concurrent_captures));
  return c;
}

// All or nothing: there are no per-member defaults, so a refused section yields no MjpegConfig at
// all.
ostrivel::Result<MjpegConfig, std::string> read_mjpeg_config(const json& v) {
  auto read = http::read_record(v, kMjpegShape);
  if (auto* e = std::get_if<std::string>(&read)) return Err{std::move(*e)};
  const auto& r = std::get<json>(read);
  // The values are matched to the struct by position, so their order must follow its declaration.
  // Swapping two members of the same type, such as quality and cpu_limit, would still compile.
  return MjpegConfig{r.at("quality").get<std::uint8_t>(), r.at("max_fps").get<std::uint32_t>(),
                     r.at("max_connections").get<std::uint32_t>(), r.at("cpu_limit").get<std::uint8_t>(),
                     r.at("cache_duration_ms").get<std::uint64_t>()};
}

// Uses ordered_json so that the members appear in the order written here; plain json would sort
// them by key. The names are those of kSnapShape.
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
  j["max_concurrent_captures"] = c.max_concurrent_captures;
  return j;
}

}  // namespace plugin_snap
