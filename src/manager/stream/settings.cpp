/*
 * Turns plain configuration numbers into the nanosecond durations and sizes of PublishSettings.
 */
#include "manager/stream/settings.hpp"

namespace ostrivel::manager::stream {

namespace {
// Whole seconds and the remainder are converted apart: 2500 gives 2 s plus 500 * 1'000'000 ns.
Nanos from_ms(std::uint64_t ms) {
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
}
Nanos from_secs(std::uint64_t s) {
  // Seconds beyond what nanoseconds can hold saturate at "never".
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kNever.count() / 1'000'000'000);
  // kMaxSecs is 9'223'372'036, about 292 years.
  if (s >= kMaxSecs) return kNever;
  return std::chrono::seconds(static_cast<std::int64_t>(s));
}
}  // namespace

PublishSettings publish_settings_from(std::uint64_t buffer_time_ms, std::uint64_t max_buffer_time_ms,
                                      std::uint64_t wait_close_timeout_s, std::uint64_t publish_timeout_s,
                                      std::uint64_t ring_size, std::uint64_t audio_buffer_capacity,
                                      std::uint32_t max_fps) {
  PublishSettings s;
  s.buffer_time = from_ms(buffer_time_ms);
  s.max_buffer_time = from_ms(max_buffer_time_ms);
  s.wait_close_timeout = from_secs(wait_close_timeout_s);
  // Only here does 0 mean no limit. A wait_close_timeout_s of 0 stays zero, which makes
  // unpublish_stream dispose of a stream at once instead of parking it.
  s.data_timeout = publish_timeout_s == 0 ? kNever : from_secs(publish_timeout_s);
  s.reconnect_timeout = from_secs(wait_close_timeout_s);
  s.ring_size = ring_size;
  s.audio_buffer_capacity = audio_buffer_capacity;
  s.max_fps = max_fps;
  return s;
}

}  // namespace ostrivel::manager::stream
