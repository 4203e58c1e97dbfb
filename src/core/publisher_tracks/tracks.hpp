#pragma once
// The per-track records of a publisher. Each owns its ring buffer, sequence counter, codec
// configuration, timestamp normaliser and statistics. Tracks are shared: the publisher, the
// readers of subscribers and the statistics hold references; every field that another thread
// reads is atomic or under its own small lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "codec/frame.hpp"
#include "core/buffer/ring_buffer.hpp"
#include "core/publisher_tracks/timestamp.hpp"

namespace ostrivel::core::publisher_tracks {

using Clock = std::chrono::steady_clock;

std::uint64_t to_nanos(codec::Duration d);
codec::Duration from_nanos(std::uint64_t ns);

// Bit-rate sampling shared by both track kinds.
class BitrateSampler {
 public:
  // Refreshes `bps` from the byte counter; see VideoTrack::update_bitrate. Gives the window the
  // new sample covers (zero on the first call, which only records), or nothing when the last
  // sample is too recent to take another.
  std::optional<Clock::duration> sample(std::uint64_t bytes, Clock::time_point now, std::atomic<std::uint32_t>& bps);

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> at_;
  std::uint64_t bytes_ = 0;
};

template <typename Config>
class CodecSlot {
 public:
  std::shared_ptr<const Config> get() const { return cfg_.load(); }
  void set(std::shared_ptr<const Config> c) { cfg_.store(std::move(c)); }

 private:
  buffer::AtomicSharedPtr<const Config> cfg_;
};

// What a track's ring holds at most, in bytes of frames as received, besides its slot count: a
// client that publishes makes the server hold no more than this per track, however large its
// frames. 64 MiB is more than 12 s of a 40 Mbit/s 4K stream, so a joiner still finds the keyframe
// of a long group of pictures; audio, of a few hundred bytes a frame, never comes near its 8 MiB.
inline constexpr std::uint64_t kVideoRingBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kAudioRingBytes = 8ull * 1024 * 1024;

class VideoTrack {
 public:
  // `time_base` is shared with the stream's other track; none gives the track a time line of its own.
  VideoTrack(std::size_t ring_size, codec::Duration buffer_time, std::shared_ptr<StreamTimeBase> time_base = nullptr,
             std::uint64_t ring_bytes = kVideoRingBytes);

  const std::shared_ptr<buffer::RingBuffer>& ring() const { return ring_; }

  std::shared_ptr<const codec::VideoCodecConfig> codec_config() const { return codec_config_.get(); }
  void set_codec_config(std::shared_ptr<const codec::VideoCodecConfig> c) {
    codec_config_.set(std::move(c));
    has_codec.store(true, std::memory_order_release);
  }

  // Refreshes `bps` and `fps` (frames per second over the same window as `bps`).
  void update_bitrate() { update_bitrate(Clock::now()); }
  void update_bitrate(Clock::time_point now);

  codec::Duration buffer_time() const { return from_nanos(buffer_time_ns_.load(std::memory_order_relaxed)); }
  void set_buffer_time(codec::Duration d) { buffer_time_ns_.store(to_nanos(d), std::memory_order_relaxed); }

  // Normalises a presentation time under the track's normaliser lock.
  std::uint64_t normalize(std::uint64_t input_ns, std::int32_t hint, double speed) {
    std::lock_guard lk(normalizer_mu_);
    return normalizer_.normalize(input_ns, hint, speed);
  }
  // The last time the normaliser returned (0 before the first frame).
  std::uint64_t last_normalized() {
    std::lock_guard lk(normalizer_mu_);
    return normalizer_.last_output();
  }
  // A new source writes on into the track: its stamps count on the time line `base`.
  void restart_time_line(std::shared_ptr<StreamTimeBase> base) {
    std::lock_guard lk(normalizer_mu_);
    normalizer_ = TimestampNormalizer(std::move(base), TimeLineTrack::video);
  }
  // The length of the track's last frame by its stamps (0 before its second frame).
  std::uint64_t last_step() {
    std::lock_guard lk(normalizer_mu_);
    return normalizer_.last_step();
  }

  std::atomic<std::uint64_t> next_sequence{0};
  FpsLimiter fps_limiter;
  std::atomic<std::uint32_t> frames_since_sample{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> frame_count{0};
  std::atomic<std::uint32_t> bps{0};
  std::atomic<std::uint32_t> fps{0};          // frames per second over the window of `bps`
  std::atomic<std::uint32_t> poll_frames{0};  // frames between the last two polls (the limiter's figure)
  const std::uint32_t speed_permille = 1000;
  std::atomic<std::uint32_t> gop{0};
  std::atomic<std::uint32_t> frames_since_idr{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> disposed{false};
  std::atomic<bool> has_codec{false};

 private:
  std::shared_ptr<buffer::RingBuffer> ring_;
  CodecSlot<codec::VideoCodecConfig> codec_config_;
  std::mutex normalizer_mu_;
  TimestampNormalizer normalizer_;
  std::atomic<std::uint64_t> buffer_time_ns_;
  BitrateSampler sampler_;
  std::mutex rate_mu_;
  std::uint64_t rate_frames_ = 0;  // frame_count when `fps` was last taken
};

class AudioTrack {
 public:
  AudioTrack(std::size_t ring_size, codec::Duration buffer_time, std::shared_ptr<StreamTimeBase> time_base = nullptr,
             std::uint64_t ring_bytes = kAudioRingBytes);

  const std::shared_ptr<buffer::RingBuffer>& ring() const { return ring_; }

  std::shared_ptr<const codec::AudioCodecConfig> codec_config() const { return codec_config_.get(); }
  // Stores the configuration and marks the track ready.
  void set_codec_config(std::shared_ptr<const codec::AudioCodecConfig> c) {
    codec_config_.set(std::move(c));
    ready.store(true, std::memory_order_release);
  }

  void update_bitrate() { update_bitrate(Clock::now()); }
  void update_bitrate(Clock::time_point now);

  codec::Duration buffer_time() const { return from_nanos(buffer_time_ns_.load(std::memory_order_relaxed)); }
  void set_buffer_time(codec::Duration d) { buffer_time_ns_.store(to_nanos(d), std::memory_order_relaxed); }

  std::uint64_t normalize(std::uint64_t input_ns, std::int32_t hint, double speed) {
    std::lock_guard lk(normalizer_mu_);
    return normalizer_.normalize(input_ns, hint, speed);
  }
  // The last time the normaliser returned (0 before the first frame).
  std::uint64_t last_normalized() {
    std::lock_guard lk(normalizer_mu_);
    return normalizer_.last_output();
  }
  // A new source writes on into the track: its stamps count on the time line `base`.
  void restart_time_line(std::shared_ptr<StreamTimeBase> base) {
    std::lock_guard lk(normalizer_mu_);
    normalizer_ = TimestampNormalizer(std::move(base), TimeLineTrack::audio);
  }
  // The length of the track's last frame by its stamps (0 before its second frame).
  std::uint64_t last_step() {
    std::lock_guard lk(normalizer_mu_);
    return normalizer_.last_step();
  }

  std::atomic<std::uint64_t> next_sequence{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> frame_count{0};
  std::atomic<std::uint32_t> bps{0};
  std::atomic<std::uint32_t> fps{0};  // audio keeps no frame counter: stays 0
  const std::uint32_t speed_permille = 1000;
  std::atomic<bool> ready{false};
  std::atomic<bool> disposed{false};

 private:
  std::shared_ptr<buffer::RingBuffer> ring_;
  CodecSlot<codec::AudioCodecConfig> codec_config_;
  std::mutex normalizer_mu_;
  TimestampNormalizer normalizer_;
  std::atomic<std::uint64_t> buffer_time_ns_;
  BitrateSampler sampler_;
};

}  // namespace ostrivel::core::publisher_tracks
