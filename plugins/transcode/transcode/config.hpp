#pragma once
// The "transcode" section: the FFmpeg program, the base URL jobs read streams from, and the publish
// rules (a regular expression over stream paths, each with its outputs). Records are read from an
// object (unknown members ignored) or positionally from an array, names matched exactly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sdk/http/record.hpp"

namespace plugin_transcode {

struct TranscodeOptionsConfig {
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> video_bitrate;  // kbit/s
  std::optional<std::uint32_t> audio_bitrate;  // kbit/s
  std::optional<std::string> resolution;       // "1280x720", read when a job starts
  std::optional<float> frame_rate;
};

struct TranscodeOutputRule {
  std::string target;
  TranscodeOptionsConfig options;
};

struct TranscodeOnPubRule {
  std::vector<TranscodeOutputRule> outputs;
};

enum class TranscodeMode { Auto, Process };

struct TranscodePluginConfig {
  bool enable = false;
  TranscodeMode mode = TranscodeMode::Auto;  // kept and shown; every job runs `ffmpeg_path`
  std::string ffmpeg_path = "ffmpeg";
  std::string local_rtmp = "rtmp://127.0.0.1/live";
  // Rule text (a regular expression) and its rule, in the order read.
  std::vector<std::pair<std::string, TranscodeOnPubRule>> onpub;
};

// The section's shape as the one record reader reads it; the configuration schema is written from
// it too, so that a save is checked against what the plugin reads at start.
const ostrivel::sdk::http::BodyShape& config_shape();

// The record, or the reason it cannot be read ("invalid type: ... at onpub.x.outputs[0].options").
ostrivel::Result<TranscodePluginConfig, std::string> read_config(const nlohmann::json& value);
ostrivel::Result<TranscodeOptionsConfig, std::string> read_options(const nlohmann::json& value, std::string_view where);

// The configuration view: members in declaration order, every option written (absent ones null).
nlohmann::ordered_json write_config(const TranscodePluginConfig& config);

}  // namespace plugin_transcode
