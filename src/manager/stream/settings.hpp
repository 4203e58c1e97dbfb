#pragma once
// Timing and sizing settings of publishers and of the stream manager.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrivel::config {
struct PublishConfig;
}

namespace ostrivel::manager::stream {

using Nanos = std::chrono::nanoseconds;
// The largest representable duration: "never".
inline constexpr Nanos kNever = Nanos::max();

struct PublishSettings {
  Nanos buffer_time{};
  Nanos max_buffer_time{};
  Nanos wait_close_timeout{};
  Nanos data_timeout = kNever;
  Nanos reconnect_timeout{};
  std::uint64_t ring_size = 1024;
  std::uint64_t audio_buffer_capacity = 256;
  std::uint32_t max_fps = 0;
};

struct StreamManagerConfig {
  std::size_t dispatcher_workers = 0;
  PublishSettings publish_defaults;
  Nanos subscriber_wait_timeout = std::chrono::seconds(30);
  Nanos idle_timeout = std::chrono::seconds(60);
  Nanos delay_close_time{};
  Nanos maintenance_interval = std::chrono::seconds(10);
};

// Publish settings from the publish section: buffer times in milliseconds, the waits in seconds,
// a publish time-out of 0 meaning "never".
PublishSettings publish_settings_from(std::uint64_t buffer_time_ms, std::uint64_t max_buffer_time_ms,
                                      std::uint64_t wait_close_timeout_s, std::uint64_t publish_timeout_s,
                                      std::uint64_t ring_size, std::uint64_t audio_buffer_capacity,
                                      std::uint32_t max_fps);
PublishSettings publish_settings_from(const config::PublishConfig& cfg);
// The manager's settings as start-up builds them from the publish section (no dispatcher workers,
// 30 s subscriber wait, idle time-out 0 becoming 60 s, 10 s maintenance period).
StreamManagerConfig stream_manager_config_from(const config::PublishConfig& cfg);

}  // namespace ostrivel::manager::stream
