#pragma once
// Readers of a subscriber's tracks. VideoReader adds to the ring reader the rule that nothing
// is delivered before a keyframe, with an optional limit on how long it waits for one.
#include <algorithm>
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

// Audio has no keyframes to catch up to: a reader the writer has lapped, or is about to lap,
// moves on to the oldest frames the ring still holds, with some slack before the writer, and
// goes on from there. It never waits for a keyframe, nor for the writer to come round again.
class AudioReader {
 public:
  explicit AudioReader(std::shared_ptr<publisher_tracks::AudioTrack> track);

  // How far behind the writer a reader may start (and resumes after being lapped), in slots.
  // The writer may go on that long before the reader's first read without catching it up.
  static std::size_t slack(std::size_t capacity) { return std::max<std::size_t>(4, capacity / 16); }

  std::optional<buffer::ReadItem> read_next();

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
  bool lapped() const;
  bool resume_at_oldest();

  buffer::RingReader reader_;
  std::optional<codec::Duration> first_pts_;
  std::uint64_t count_ = 0;
  std::shared_ptr<publisher_tracks::AudioTrack> track_;
  codec::Duration start_pts_{};
};

}  // namespace ostrivel::core::subscriber
