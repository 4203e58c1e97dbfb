#pragma once
// The per-stream record of the stream list shown by the management interfaces.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/publisher_tracks/publisher.hpp"

namespace ostrivel::core::publisher_tracks {

struct VideoSection {
  std::string codec;  // empty without a codec configuration
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bps = 0;
  std::uint32_t bps_out = 0;
  std::uint32_t fps = 0;
  std::uint32_t gop = 0;
  bool ready = false;
};

struct AudioSection {
  std::string codec;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint32_t bps = 0;
  std::uint32_t bps_out = 0;
  std::uint32_t fps = 0;
  bool ready = false;
};

struct StreamListRecord {
  std::string path;
  std::string plugin_name;
  std::string publisher_type;
  std::string meta;                    // always empty
  std::vector<std::string> recording;  // always empty
  std::optional<VideoSection> video;
  std::optional<AudioSection> audio;
  std::chrono::system_clock::time_point start_time{};
  std::uint64_t buffer_time_ms = 0;  // the configured value, not the effective one
  std::uint8_t state = 0;
  std::uint32_t subscribers = 0;
  std::int32_t gop = 0;
  float speed = 1.0f;
  bool is_paused = false;
  bool stop_on_idle = false;
};

// Builds the record of one stream; the caller holds the publisher's shared lock. `start_time`
// is the creation time of the stream's map entry. Refreshes the track statistics.
StreamListRecord collect_stream_record(const std::string& path, const Publisher& publisher,
                                       std::chrono::system_clock::time_point start_time);

}  // namespace ostrivel::core::publisher_tracks
