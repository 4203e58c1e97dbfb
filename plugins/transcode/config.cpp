#include "transcode/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "transcode/record.hpp"

namespace plugin_transcode {
namespace {

using ostrivel::Err;
using json = nlohmann::json;
using Error = std::optional<std::string>;

Error read_text(const json& v, std::string_view where, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string", where);
  out = v.get<std::string>();
  return std::nullopt;
}

Error read_opt_text(const json& v, std::string_view where, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto e = read_text(v, where, s)) return e;
  out = std::move(s);
  return std::nullopt;
}

Error read_opt_u32(const json& v, std::string_view where, std::optional<std::uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (!whole || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return invalid_type(v, "u32", where);
  out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

Error read_opt_f32(const json& v, std::string_view where, std::optional<float>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_number()) return invalid_type(v, "f32", where);
  out = static_cast<float>(v.get<double>());
  return std::nullopt;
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

Error read_output(const json& v, std::string_view where, TranscodeOutputRule& out) {
  static constexpr std::string_view kFields[] = {"target", "options"};
  return for_fields(v, kFields, "TranscodeOutputRule", where, [&](std::size_t i, const json& f) -> Error {
    const std::string at = fmt::format("{}.{}", where, kFields[i]);
    if (i == 0) return read_text(f, at, out.target);
    auto o = read_options(f, at);
    if (!o) return o.error();
    out.options = std::move(o).value();
    return std::nullopt;
  });
}

Error read_rule(const json& v, std::string_view where, TranscodeOnPubRule& out) {
  static constexpr std::string_view kFields[] = {"outputs"};
  return for_fields(v, kFields, "TranscodeOnPubRule", where, [&](std::size_t, const json& f) -> Error {
    const std::string at = fmt::format("{}.outputs", where);
    if (!f.is_array()) return invalid_type(f, "a sequence", at);
    for (std::size_t k = 0; k < f.size(); ++k) {
      TranscodeOutputRule o;
      if (auto e = read_output(f[k], fmt::format("{}[{}]", at, k), o)) return e;
      out.outputs.push_back(std::move(o));
    }
    return std::nullopt;
  });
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
  static constexpr std::string_view kFields[] = {"video_codec",   "audio_codec", "video_bitrate",
                                                 "audio_bitrate", "resolution",  "frame_rate"};
  TranscodeOptionsConfig o;
  auto e = for_fields(v, kFields, "TranscodeOptionsConfig", where, [&](std::size_t i, const json& f) -> Error {
    const std::string at = fmt::format("{}.{}", where, kFields[i]);
    switch (i) {
      case 0: return read_opt_text(f, at, o.video_codec);
      case 1: return read_opt_text(f, at, o.audio_codec);
      case 2: return read_opt_u32(f, at, o.video_bitrate);
      case 3: return read_opt_u32(f, at, o.audio_bitrate);
      case 4: return read_opt_text(f, at, o.resolution);
      default: return read_opt_f32(f, at, o.frame_rate);
    }
  });
  if (e) return Err{*e};
  return o;
}

ostrivel::Result<TranscodePluginConfig, std::string> read_config(const json& v) {
  static constexpr std::string_view kFields[] = {"enable", "mode", "ffmpeg_path", "local_rtmp", "onpub"};
  TranscodePluginConfig c;
  auto e = for_fields(v, kFields, "TranscodePluginConfig", "transcode", [&](std::size_t i, const json& f) -> Error {
    const std::string at = fmt::format("transcode.{}", kFields[i]);
    switch (i) {
      case 0:
        if (!f.is_boolean()) return invalid_type(f, "a boolean", at);
        c.enable = f.get<bool>();
        return std::nullopt;
      case 1: return read_mode(f, at, c.mode);
      case 2: return read_text(f, at, c.ffmpeg_path);
      case 3: return read_text(f, at, c.local_rtmp);
      default:
        if (!f.is_object()) return invalid_type(f, "a map", at);
        for (const auto& [key, rule_value] : f.items()) {
          TranscodeOnPubRule rule;
          if (auto re = read_rule(rule_value, fmt::format("{}.{}", at, key), rule)) return re;
          c.onpub.emplace_back(key, std::move(rule));
        }
        return std::nullopt;
    }
  });
  if (e) return Err{*e};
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
