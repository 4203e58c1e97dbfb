#include "core/publisher_tracks/tracks.hpp"

#include <limits>

namespace ostrivel::core::publisher_tracks {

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

void BitrateSampler::sample(std::uint64_t bytes, Clock::time_point now, std::atomic<std::uint32_t>& bps) {
  std::lock_guard lk(mu_);
  if (!at_) {
    at_ = now;
    bytes_ = bytes;
    return;
  }
  if (now < *at_) return;
  const auto elapsed = now - *at_;
  const std::uint64_t delta = bytes > bytes_ ? bytes - bytes_ : 0;
  using namespace std::chrono;
  if (elapsed >= seconds(1)) {
    const auto s = static_cast<std::uint64_t>(duration_cast<seconds>(elapsed).count());
    bps.store(static_cast<std::uint32_t>(delta * 8 / s), std::memory_order_relaxed);
  } else if (elapsed >= milliseconds(100)) {
    const auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(elapsed).count());
    bps.store(static_cast<std::uint32_t>(delta * 8000 / ms), std::memory_order_relaxed);
  } else {
    return;
  }
  at_ = now;
  bytes_ = bytes;
}

VideoTrack::VideoTrack(std::size_t ring_size, codec::Duration buffer_time, std::shared_ptr<StreamTimeBase> time_base)
    : ring_(std::make_shared<buffer::RingBuffer>(ring_size)),
      normalizer_(std::move(time_base)),
      buffer_time_ns_(to_nanos(buffer_time)) {}

void VideoTrack::update_bitrate(Clock::time_point now) {
  fps.store(frames_since_sample.exchange(0, std::memory_order_acq_rel), std::memory_order_relaxed);
  sampler_.sample(bytes_in.load(std::memory_order_relaxed), now, bps);
}

AudioTrack::AudioTrack(std::size_t ring_size, codec::Duration buffer_time, std::shared_ptr<StreamTimeBase> time_base)
    : ring_(std::make_shared<buffer::RingBuffer>(ring_size)),
      normalizer_(std::move(time_base)),
      buffer_time_ns_(to_nanos(buffer_time)) {}

void AudioTrack::update_bitrate(Clock::time_point now) {
  sampler_.sample(bytes_in.load(std::memory_order_relaxed), now, bps);
}

}  // namespace ostrivel::core::publisher_tracks
