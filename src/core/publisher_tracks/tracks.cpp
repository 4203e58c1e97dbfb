/*
 * Turns a track's running byte and frame counters into bit and frame rates, and converts durations
 * to and from one nanosecond count. A poll hands the byte total to the sampler, which remembers
 * the previous total and time and answers with the length of the window; video then divides its
 * own frame delta by that same window.
 */
#include "core/publisher_tracks/tracks.hpp"

#include <limits>

namespace ostrivel::core::publisher_tracks {

// Saturates instead of wrapping: the limit stops a second short of the largest count, which leaves
// room for any `nanos` below a second.
std::uint64_t to_nanos(codec::Duration d) {
  constexpr std::uint64_t max_secs = std::numeric_limits<std::uint64_t>::max() / kNanosPerSec - 1;
  if (d.secs > max_secs) return std::numeric_limits<std::uint64_t>::max();
  return d.secs * kNanosPerSec + d.nanos;
}

codec::Duration from_nanos(std::uint64_t ns) {
  codec::Duration d{};
  d.secs = ns / kNanosPerSec;
  d.nanos = static_cast<std::uint32_t>(ns % kNanosPerSec);
  return d;
}

std::optional<Clock::duration> BitrateSampler::sample(std::uint64_t bytes, Clock::time_point now,
                                                      std::atomic<std::uint32_t>& bps) {
  std::lock_guard lk(mu_);
  if (!at_) {
    at_ = now;
    bytes_ = bytes;
    return Clock::duration::zero();
  }
  if (now < *at_) return std::nullopt;
  const auto elapsed = now - *at_;
  // A total below the last one counts as no bytes; the unsigned difference would wrap.
  const std::uint64_t delta = bytes > bytes_ ? bytes - bytes_ : 0;
  using namespace std::chrono;
  if (elapsed >= seconds(1)) {
    const auto s = static_cast<std::uint64_t>(duration_cast<seconds>(elapsed).count());
    bps.store(static_cast<std::uint32_t>(delta * 8 / s), std::memory_order_relaxed);
  } else if (elapsed >= milliseconds(100)) {
    // 50,000 bytes in 400 ms give 50,000 * 8000 / 400 = 1,000,000 bit/s.
    const auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(elapsed).count());
    bps.store(static_cast<std::uint32_t>(delta * 8000 / ms), std::memory_order_relaxed);
  } else {
    // The stored time and total stay put, so frequent polls still add up to a window.
    return std::nullopt;
  }
  at_ = now;
  bytes_ = bytes;
  return elapsed;
}

VideoTrack::VideoTrack(std::size_t ring_size, codec::Duration buffer_time, std::shared_ptr<StreamTimeBase> time_base,
                       std::uint64_t ring_bytes)
    : ring_(std::make_shared<buffer::RingBuffer>(ring_size, ring_bytes)),
      normalizer_(std::move(time_base), TimeLineTrack::video),
      buffer_time_ns_(to_nanos(buffer_time)) {}

void VideoTrack::update_bitrate(Clock::time_point now) {
  // Held to the end, so concurrent polls cannot pair one poll's window with another's frame delta.
  std::lock_guard lk(rate_mu_);
  // The frame-rate limiter and the time normaliser keep their figure: the frames of the last poll.
  poll_frames.store(frames_since_sample.exchange(0, std::memory_order_acq_rel), std::memory_order_relaxed);
  const auto window = sampler_.sample(bytes_in.load(std::memory_order_relaxed), now, bps);
  if (!window) return;  // too soon: the frames go on counting toward the next window
  const std::uint64_t count = frame_count.load(std::memory_order_relaxed);
  const std::uint64_t frames = count - rate_frames_;
  rate_frames_ = count;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*window).count());
  // Rounds to nearest: 59 frames in 2000 ms give (59,000 + 1000) / 2000 = 30, not 29. The first
  // poll has a zero window and only sets the frame baseline.
  if (ms > 0) fps.store(static_cast<std::uint32_t>((frames * 1000 + ms / 2) / ms), std::memory_order_relaxed);
}

AudioTrack::AudioTrack(std::size_t ring_size, codec::Duration buffer_time, std::shared_ptr<StreamTimeBase> time_base,
                       std::uint64_t ring_bytes)
    : ring_(std::make_shared<buffer::RingBuffer>(ring_size, ring_bytes)),
      normalizer_(std::move(time_base), TimeLineTrack::audio),
      buffer_time_ns_(to_nanos(buffer_time)) {}

void AudioTrack::update_bitrate(Clock::time_point now) {
  (void)sampler_.sample(bytes_in.load(std::memory_order_relaxed), now, bps);
}

}  // namespace ostrivel::core::publisher_tracks
