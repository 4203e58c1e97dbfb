#include "transcode/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "sdk/http/record.hpp"
#include "transcode/record.hpp"

namespace plugin_transcode {
namespace {

using ostrivel::Err;
using json = nlohmann::json;
using Error = std::optional<std::string>;
namespace http = ostrivel::sdk::http;
using http::FieldKind;

// The section's records in the one record reader's terms: every member optional, null standing
// for "not set" only where an option may be unset.
const http::BodyShape kOptionsShape{"TranscodeOptionsConfig",
                                    {{"video_codec", FieldKind::String},
                                     {"audio_codec", FieldKind::String},
                                     {"video_bitrate", FieldKind::U32},
                                     {"audio_bitrate", FieldKind::U32},
                                     {"resolution", FieldKind::String},
                                     {"frame_rate", FieldKind::F32}}};
const http::BodyShape kOutputShape{"TranscodeOutputRule",
                                   {{"target", FieldKind::String, false, false},
                                    {"options", FieldKind::Record, false, false, &kOptionsShape}}};
const http::BodyShape kRuleShape{"TranscodeOnPubRule", {{"outputs", FieldKind::RecordList, false, false, &kOutputShape}}};
const http::BodyShape kConfigShape{"TranscodePluginConfig",
                                   {{"enable", FieldKind::Bool, false, false},
                                    {"mode", FieldKind::Any, false, false},
                                    {"ffmpeg_path", FieldKind::String, false, false},
                                    {"local_rtmp", FieldKind::String, false, false},
                                    {"onpub", FieldKind::RecordMap, false, false, &kRuleShape}}};

// The record of `shape` as the reader gives it (members present, nested records as objects), or
// its error with where it was found.
ostrivel::Result<json, std::string> record(const json& v, const http::BodyShape& shape, std::string_view where) {
  auto r = http::read_record(v, shape);
  if (auto* e = std::get_if<std::string>(&r)) return Err{fmt::format("{} at {}", *e, where)};
  return std::get<json>(std::move(r));
}

std::optional<std::string> text_of(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint32_t> u32_of(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

TranscodeOptionsConfig options_of(const json& record) {
  TranscodeOptionsConfig o;
  o.video_codec = text_of(record, "video_codec");
  o.audio_codec = text_of(record, "audio_codec");
  o.video_bitrate = u32_of(record, "video_bitrate");
  o.audio_bitrate = u32_of(record, "audio_bitrate");
  o.resolution = text_of(record, "resolution");
  if (auto it = record.find("frame_rate"); it != record.end()) o.frame_rate = static_cast<float>(it->get<double>());
  return o;
}

Error read_mode(const json& v, std::string_view where, TranscodeMode& out) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return invalid_type(v, "enum TranscodeMode", where);
  }
  if (name == "auto" || name == "default") out = TranscodeMode::Auto;
  else if (name == "process") out = TranscodeMode::Process;
  else return fmt::format("unknown variant `{}`, expected one of `auto`, `default`, `process` at {}", name, where);
  return std::nullopt;
}

nlohmann::ordered_json option_json(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected, std::string_view where) {
  return fmt::format("invalid type: {}, expected {} at {}", describe_json(v), expected, where);
}

ostrivel::Result<TranscodeOptionsConfig, std::string> read_options(const json& v, std::string_view where) {
  auto r = record(v, kOptionsShape, where);
  if (!r) return Err{r.error()};
  return options_of(r.value());
}

const http::BodyShape& config_shape() { return kConfigShape; }

ostrivel::Result<TranscodePluginConfig, std::string> read_config(const json& v) {
  // The rules first, each by its key, so that a refusal says which rule it is.
  if (auto it = v.is_object() ? v.find("onpub") : v.end(); it != v.end() && it->is_object())
    for (const auto& [key, rule_value] : it->items())
      if (auto rule = record(rule_value, kRuleShape, fmt::format("transcode.onpub.{}", key)); !rule) return Err{rule.error()};
  auto read = record(v, kConfigShape, "transcode");
  if (!read) return Err{read.error()};
  const json& r = read.value();
  TranscodePluginConfig c;
  if (auto it = r.find("enable"); it != r.end()) c.enable = it->get<bool>();
  if (auto it = r.find("mode"); it != r.end())
    if (auto e = read_mode(*it, "transcode.mode", c.mode)) return Err{*e};
  if (auto t = text_of(r, "ffmpeg_path")) c.ffmpeg_path = *t;
  if (auto t = text_of(r, "local_rtmp")) c.local_rtmp = *t;
  if (auto it = r.find("onpub"); it != r.end()) {
    for (const auto& [key, rule_value] : it->items()) {
      auto rule = record(rule_value, kRuleShape, fmt::format("transcode.onpub.{}", key));
      if (!rule) return Err{rule.error()};
      TranscodeOnPubRule out;
      if (auto outputs = rule.value().find("outputs"); outputs != rule.value().end()) {
        for (const auto& o : *outputs) {
          TranscodeOutputRule output;
          if (auto t = text_of(o, "target")) output.target = *t;
          if (auto opts = o.find("options"); opts != o.end()) output.options = options_of(*opts);
          out.outputs.push_back(std::move(output));
        }
      }
      c.onpub.emplace_back(key, std::move(out));
    }
  }
  return c;
}

nlohmann::ordered_json write_config(const TranscodePluginConfig& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enable"] = c.enable;
  out["mode"] = c.mode == TranscodeMode::Process ? "process" : "auto";
  out["ffmpeg_path"] = c.ffmpeg_path;
  out["local_rtmp"] = c.local_rtmp;
  nlohmann::ordered_json rules = nlohmann::ordered_json::object();
  for (const auto& [key, rule] : c.onpub) {
    nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
    for (const auto& o : rule.outputs) {
      nlohmann::ordered_json opts = nlohmann::ordered_json::object();
      opts["video_codec"] = option_json(o.options.video_codec);
      opts["audio_codec"] = option_json(o.options.audio_codec);
      opts["video_bitrate"] = o.options.video_bitrate ? nlohmann::ordered_json(*o.options.video_bitrate) : nullptr;
      opts["audio_bitrate"] = o.options.audio_bitrate ? nlohmann::ordered_json(*o.options.audio_bitrate) : nullptr;
      opts["resolution"] = option_json(o.options.resolution);
      opts["frame_rate"] = o.options.frame_rate && std::isfinite(*o.options.frame_rate)
                               ? nlohmann::ordered_json(static_cast<double>(*o.options.frame_rate))
                               : nullptr;
      nlohmann::ordered_json output = nlohmann::ordered_json::object();
      output["target"] = o.target;
      output["options"] = std::move(opts);
      outputs.push_back(std::move(output));
    }
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["outputs"] = std::move(outputs);
    rules[key] = std::move(r);
  }
  out["onpub"] = std::move(rules);
  return out;
}

}  // namespace plugin_transcode
