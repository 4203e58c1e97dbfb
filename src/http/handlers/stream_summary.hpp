#pragma once
// One record per stream of the registry: its publisher's plugin and type, creation time, subscriber
// count and per-track codec and rate figures (for the management services' stream lists).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::http {

struct TrackSummary {
  std::string codec;  // display name; "unknown" without codec information
  std::optional<std::uint32_t> bps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> channels;
};

struct StreamSummary {
  std::string path;
  std::string plugin_name;
  std::string type;
  std::chrono::system_clock::time_point start_time;
  std::int32_t subscribers = 0;
  std::optional<TrackSummary> video_track;
  std::optional<TrackSummary> audio_track;
};

// Refreshes each track's statistics (`bps` and `fps` over the window since the previous refresh).
std::vector<StreamSummary> collect_stream_summaries(manager::stream::StreamManager& manager);
// One stream by its exact path (its last access is recorded); nothing when no stream has it.
std::optional<StreamSummary> get_stream_summary(manager::stream::StreamManager& manager, const std::string& path);

}  // namespace ostrivel::http
