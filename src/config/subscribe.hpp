#pragma once
// The subscribe section and its transcode sub-section.
#include <cstdint>
#include <string>

#include "config/record.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

struct TranscodeConfig {
  bool opus_to_aac = true;
  bool aac_to_opus = true;
  std::uint32_t audio_bitrate = 128000;

  static ReadResult<TranscodeConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<TranscodeConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const TranscodeConfig&, const TranscodeConfig&) = default;
};

struct SubscribeConfig {
  std::uint32_t max_count = 0;  // 0: unlimited
  std::uint64_t sub_timeout = 10;   // seconds
  std::uint64_t wait_timeout = 10;  // seconds
  std::uint64_t buffer_time = 0;
  std::int32_t sub_mode = 0;
  std::int32_t sync_mode = 0;
  bool iframe_only = false;
  std::string wait_track;
  std::string key;
  std::string sub_type;
  bool sub_video = true;
  bool sub_audio = true;
  bool sub_data = true;
  std::uint64_t speed_limit = 0;
  TranscodeConfig transcode;

  static ReadResult<SubscribeConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<SubscribeConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const SubscribeConfig&, const SubscribeConfig&) = default;
};

}  // namespace ostrivel::config
