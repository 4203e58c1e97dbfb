#pragma once
// Per-track timestamp normaliser and frame-rate limiter, applied by the publisher's write
// paths before a frame is stored.
//
// Times are handled as whole nanoseconds (unsigned 64-bit, about 584 years of range).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ostrivel::core::publisher_tracks {

inline constexpr std::uint64_t kNanosPerMilli = 1'000'000;
inline constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

enum class TimeLineTrack { video, audio };

// The input time that is time 0 for every track of one stream. The first frame of either track
// sets it, so each track keeps the offset the publisher gave it against the other: audio that
// starts 1.5 s before the video still plays 1.5 s before it. Shared by the tracks of one
// publisher; each track's normaliser claims it once, at its first frame.
class StreamTimeBase {
 public:
  StreamTimeBase() = default;
  // A time line that goes on from `origin` (nanoseconds) rather than from zero: that of a
  // publisher taking over a stream whose players are kept, which must never see time go back.
  explicit StreamTimeBase(std::uint64_t origin) : origin_(origin) {}
  // The same, for a time line that follows an earlier run of the stream whose tracks would go
  // on at `video_next` and `audio_next` (0: the track gave nothing). Each track's first frame is
  // drawn back toward its own `next` by up to its bound, moving the tracks against each other by
  // that much at most, so that neither shows a hole where the earlier run's tracks ended apart.
  StreamTimeBase(std::uint64_t origin, std::uint64_t video_next, std::uint64_t audio_next, std::uint64_t video_bound,
                 std::uint64_t audio_bound)
      : origin_(origin),
        video_next_(video_next),
        audio_next_(audio_next),
        video_bound_(video_bound),
        audio_bound_(audio_bound) {}
  std::uint64_t origin() const { return origin_; }
  // The origin of `track`, whose first frame lies `first_rel` after the stream's base.
  std::uint64_t origin_for(TimeLineTrack track, std::uint64_t first_rel) const {
    const bool video = track == TimeLineTrack::video;
    const std::uint64_t next = video ? video_next_ : audio_next_;
    const std::uint64_t bound = video ? video_bound_ : audio_bound_;
    if (next == 0 || bound == 0) return origin_;
    const std::uint64_t keep = origin_ + first_rel;  // where the stream's sync puts the frame
    const std::uint64_t at = std::max(next, keep > bound ? keep - bound : 0);
    if (at >= keep) return origin_;
    return at > first_rel ? at - first_rel : 0;
  }

  // The stream's base; `input` becomes it when no frame of the stream came before.
  std::uint64_t claim(std::uint64_t input) {
    std::lock_guard lk(mu_);
    if (!started_) {
      base_ = input;
      started_ = true;
    }
    return base_;
  }
  bool started() const {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  const std::uint64_t origin_ = 0;
  const std::uint64_t video_next_ = 0;
  const std::uint64_t audio_next_ = 0;
  const std::uint64_t video_bound_ = 0;
  const std::uint64_t audio_bound_ = 0;
  std::uint64_t base_ = 0;
  bool started_ = false;
};

// Turns the timestamps a plugin delivers (which may start anywhere, jump or run backwards)
// into a time line that starts near zero, never goes below one millisecond, bridges large
// jumps with one frame duration and can be stretched by a playback speed.
// Not thread-safe: the track guards it with its normaliser lock.
class TimestampNormalizer {
 public:
  TimestampNormalizer() = default;
  // A normaliser whose first input takes the stream's base instead of its own, so that the
  // tracks of a stream share one time line.
  TimestampNormalizer(std::shared_ptr<StreamTimeBase> stream_base, TimeLineTrack track)
      : stream_base_(std::move(stream_base)), track_(track) {}

  // `input` in nanoseconds; `hint` the measured frame rate (1..100 enables gap correction);
  // `speed` the playback speed factor. Returns the normalised time in nanoseconds.
  std::uint64_t normalize(std::uint64_t input, std::int32_t hint, double speed);

  std::uint64_t base() const { return base_; }
  std::uint64_t last() const { return last_; }
  // The last time returned (0 before the first).
  std::uint64_t last_output() const { return started_ ? origin_ + last_ : 0; }
  bool started() const { return started_; }
  // How far the last time returned lay after the one before (0 before the second): the length
  // of the track's last frame, as near as the stamps tell.
  std::uint64_t last_step() const { return step_; }

 private:
  std::uint64_t finish(std::uint64_t out);

  std::shared_ptr<StreamTimeBase> stream_base_;
  TimeLineTrack track_ = TimeLineTrack::video;
  std::uint64_t prev_out_ = 0;
  std::uint64_t step_ = 0;
  std::uint64_t origin_ = 0;  // the stream's, added to every time returned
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
