#pragma once
// Per-track timestamp normaliser and frame-rate limiter, applied by the publisher's write
// paths before a frame is stored.
//
// Times are handled as whole nanoseconds (unsigned 64-bit, about 584 years of range).
#include <atomic>
#include <cstdint>

namespace ostrivel::core::publisher_tracks {

inline constexpr std::uint64_t kNanosPerMilli = 1'000'000;
inline constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// Turns the timestamps a plugin delivers (which may start anywhere, jump or run backwards)
// into a time line that starts near zero, never goes below one millisecond, bridges large
// jumps with one frame duration and can be stretched by a playback speed.
// Not thread-safe: the track guards it with its normaliser lock.
class TimestampNormalizer {
 public:
  // `input` in nanoseconds; `hint` the measured frame rate (1..100 enables gap correction);
  // `speed` the playback speed factor. Returns the normalised time in nanoseconds.
  std::uint64_t normalize(std::uint64_t input, std::int32_t hint, double speed);

  std::uint64_t base() const { return base_; }
  std::uint64_t last() const { return last_; }
  bool started() const { return started_; }

 private:
  std::uint64_t base_ = 0;
  std::uint64_t last_ = 0;
  std::uint64_t anchor_ = 0;
  double anchor_speed_ = 1.0;
  bool started_ = false;
};

// Drops non-key video frames while the measured frame count exceeds the limit; resumes at the
// first key frame once the count is back within the limit. Lock-free (relaxed atomic mode).
class FpsLimiter {
 public:
  bool should_drop(bool is_key, std::uint32_t measured, std::uint32_t limit);
  std::uint32_t mode() const { return mode_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> mode_{0};
};

}  // namespace ostrivel::core::publisher_tracks
