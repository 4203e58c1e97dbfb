#pragma once
// The media-quality records room clients post: a report of one room holding per-user streams
// with their video, audio and network figures. Read strictly from JSON (object or array form,
// no key twice, integer ranges checked) and written back as key-sorted JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugin_report {

struct VideoMetrics {
  std::int64_t timestamp = 0;
  float frame_rate = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bitrate = 0;
  std::optional<std::int32_t> frames_encoded;
  std::optional<std::int32_t> frames_decoded;
  std::optional<std::int32_t> frames_dropped;
  std::optional<std::int32_t> freeze_count;
  std::optional<std::int32_t> freeze_duration;
};

struct AudioMetrics {
  std::int64_t timestamp = 0;
  std::int32_t sample_rate = 0;
  std::int32_t channels = 0;
  std::int32_t bitrate = 0;
  std::optional<float> volume_level;
};

struct NetworkMetrics {
  std::int32_t rtt = 0;
  float packet_loss = 0;
  std::int32_t jitter = 0;
};

struct StreamMetrics {
  std::string stream_id;
  std::string direction;  // "send" counts as upload, "recv" as download
  std::optional<VideoMetrics> video;
  std::optional<AudioMetrics> audio;
  std::optional<NetworkMetrics> network;
};

struct UserMetrics {
  std::string user_id;
  std::vector<StreamMetrics> streams;
};

struct MetricsReport {
  std::string user_id;
  std::string room_id;
  std::string sdk_version;
  std::int64_t report_time = 0;
  std::vector<UserMetrics> metrics;
};

// The longest id or version text a report may hold, in bytes.
inline constexpr std::size_t kMaxReportTextBytes = 256;

// A report body, or none when it breaks any rule (the reason is not reported).
std::optional<MetricsReport> parse_report(std::string_view body);

nlohmann::json to_json(const UserMetrics& u);
// A float32 widened to double; null when not finite.
nlohmann::json float_json(float f);

}  // namespace plugin_report
