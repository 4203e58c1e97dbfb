#pragma once
// Readers of a subscriber's tracks. VideoReader adds to the ring reader the rule that nothing
// is delivered before a keyframe, with an optional limit on how long it waits for one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "core/buffer/ring_reader.hpp"
#include "core/publisher_tracks/tracks.hpp"

namespace ostrivel::core::subscriber {

using Clock = std::chrono::steady_clock;
using buffer::FramePtr;

class VideoReader {
 public:
  VideoReader(std::shared_ptr<publisher_tracks::VideoTrack> track, std::optional<codec::Duration> keyframe_wait);

  // The next frame (null when none is available), or KeyframeTimeout while the wait for a
  // keyframe has exceeded keyframe_wait and no keyframe is there yet. A keyframe that arrives
  // after the time-out is still delivered: the wait never leaves the reader without video.
  // The clock is read only while waiting for a keyframe.
  ostrivel::Result<FramePtr, codec::MediaError> read_next() { return read_next_at(nullptr); }
  ostrivel::Result<FramePtr, codec::MediaError> read_next(Clock::time_point now) { return read_next_at(&now); }
  bool has_frame_ready() const;

  buffer::RingReader& reader() { return reader_; }
  const buffer::RingReader& reader() const { return reader_; }
  const std::shared_ptr<publisher_tracks::VideoTrack>& track() const { return track_; }
  std::optional<codec::Duration> first_pts() const { return first_pts_; }
  codec::Duration start_pts() const { return start_pts_; }
  std::optional<Clock::time_point> waiting_since() const { return waiting_since_; }
  void set_waiting_since(std::optional<Clock::time_point> t) { waiting_since_ = t; }
  std::optional<codec::Duration> keyframe_wait() const { return keyframe_wait_; }
  std::uint64_t count() const { return count_; }

 private:
  ostrivel::Result<FramePtr, codec::MediaError> read_next_at(const Clock::time_point* now);

  buffer::RingReader reader_;
  std::optional<codec::Duration> first_pts_;
  std::optional<Clock::time_point> waiting_since_;
  std::optional<codec::Duration> keyframe_wait_;
  std::uint64_t count_ = 0;
  std::shared_ptr<publisher_tracks::VideoTrack> track_;
  codec::Duration start_pts_{};
};

class AudioReader {
 public:
  explicit AudioReader(std::shared_ptr<publisher_tracks::AudioTrack> track);

  buffer::RingReader& reader() { return reader_; }
  const buffer::RingReader& reader() const { return reader_; }
  const std::shared_ptr<publisher_tracks::AudioTrack>& track() const { return track_; }
  std::optional<codec::Duration> first_pts() const { return first_pts_; }
  codec::Duration start_pts() const { return start_pts_; }
  std::uint64_t count() const { return count_; }
  // Bookkeeping of one delivered frame.
  void delivered(const codec::AVFrame& f) {
    ++count_;
    if (!first_pts_) {
      first_pts_ = f.pts;
      start_pts_ = f.pts;
    }
  }

 private:
  buffer::RingReader reader_;
  std::optional<codec::Duration> first_pts_;
  std::uint64_t count_ = 0;
  std::shared_ptr<publisher_tracks::AudioTrack> track_;
  codec::Duration start_pts_{};
};

}  // namespace ostrivel::core::subscriber
