/*
 * Builds the record that describes the "snap" settings to the configuration centre. A
 * default-constructed config supplies each field's default, so the labels shown and the values
 * applied come from one struct. Fields are filled first, then their names are gathered into one
 * group, and finally the defaults are serialised through `write_snap_config`.
 */
#include "snap/schema.hpp"

#include <nlohmann/json.hpp>

#include "snap/config.hpp"
#include "snap/snapshot.hpp"

namespace plugin_snap {

ostrivel::sdk::config::PluginSchemaRecord snap_config_schema() {
  using ostrivel::sdk::config::ConfigFieldSchema;
  using ostrivel::sdk::config::FieldType;
  const SnapPluginConfig d;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Snap Plugin Configuration";
  r.description = "Video snapshot capture plugin";
  const auto field = ostrivel::sdk::config::labelled_field;
  // Starts from a plain string type and adds a regular expression, so the two fields with a fixed
  // set of values can state it.
  auto pattern = [](const char* p) {
    FieldType t = FieldType::string();
    t.pattern = p;
    return t;
  };
  const auto S = FieldType::string();
  const auto I = FieldType::integer();
  const auto B = FieldType::boolean();
  // A type of its own, because the shared `I` carries no bounds. The upper bound is the constant
  // the config header gives as the largest value taken.
  FieldType captures = FieldType::integer();
  captures.min = 1;
  captures.max = kMaxConcurrentCaptures;
  r.fields = {
      field("enable", B, "Enable", "Enable the plugin", d.enable),
      field("ffmpeg_path", S, "FFmpeg Path", "FFmpeg binary path", d.ffmpeg_path),
      field("output_path", S, "Output Path", "Output directory for snapshots", d.output_path),
      field("format", pattern("^(jpg|jpeg|png|webp)$"), "Format", "Default image format (jpg, png, webp)", d.format),
      field("quality", I, "Quality", "Default image quality (1-100)", d.quality),
      field("width", I, "Width", "Default image width (0 = auto)", d.width),
      field("height", I, "Height", "Default image height (0 = auto)", d.height),
      field("query_time_delta", I, "Query Time Delta", "Query time delta in seconds (for finding snapshots)",
            d.query_time_delta),
      field("watermark_enabled", B, "Watermark Enabled", "Enable watermark", d.watermark_enabled),
      field("watermark_text", S, "Watermark Text", "Watermark text", d.watermark_text),
      field("watermark_font", S, "Watermark Font", "Watermark font path", d.watermark_font),
      field("watermark_font_size", I, "Watermark Font Size", "Watermark font size", d.watermark_font_size),
      field("watermark_position", pattern("^(top-left|top-right|bottom-left|bottom-right|center)$"),
            "Watermark Position", "Watermark position (top-left, top-right, bottom-left, bottom-right)",
            d.watermark_position),
      field("watermark_color", S, "Watermark Color", "Watermark color (hex)", d.watermark_color),
      field("max_concurrent_captures", captures, "Max Concurrent Captures",
            "Captures (FFmpeg processes) running at once; further requests wait up to " +
                std::to_string(kCaptureQueueWait.count()) + " s, then get 503",
            d.max_concurrent_captures),
  };
  // Gathered from `r.fields`, so this must follow the assignment above; a field added there joins
  // the group by itself.
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{{"specific", "专属配置", std::nullopt, names}};
  // The writer returns an `ordered_json`; dumping and parsing turns it into a plain `json`.
  r.defaults = nlohmann::json::parse(write_snap_config(d).dump());
  return r;
}

}  // namespace plugin_snap
