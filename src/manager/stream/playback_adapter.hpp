/*
 * Declares a playback service and the two objects it hands out: a clock that tracks speed and
 * pauses, and a limiter that tells its caller frame by frame whether to drop. All of them take
 * their time from a callable returning steady_clock points, so a caller can put its own time
 * source in place. The clock and the limiter keep their state per object.
 */
#pragma once
// The playback service of the engine context: no player factory for recorded files is
// registered; the playback clock and the frame-rate limiter are complete.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "sdk/services/recording_playback.hpp"

namespace ostrivel::manager::stream {

using PlaybackNow = std::function<std::chrono::steady_clock::time_point()>;

class PlaybackClockImpl final : public sdk::PlaybackClock {
 public:
  explicit PlaybackClockImpl(PlaybackNow now = {});
  void set_speed(double speed) override;
  double speed() const override { return speed_; }
  void pause() override;
  void resume() override;
  // The optional is both the pause flag and the instant of the pause, so the two cannot disagree.
  bool is_paused() const override { return paused_at_.has_value(); }
  codec::Duration wait(codec::Duration t) override;
  void reset() override;

 private:
  using Nanos = std::chrono::nanoseconds;
  PlaybackNow now_;
  std::chrono::steady_clock::time_point base_instant_;
  Nanos base_timestamp_{};
  Nanos paused_total_{};
  std::optional<std::chrono::steady_clock::time_point> paused_at_;
  double speed_ = 1.0;
  bool started_ = false;
};

class FrameRateLimiterImpl final : public sdk::FrameRateLimiter {
 public:
  FrameRateLimiterImpl(std::uint32_t limit, PlaybackNow now = {});
  // The comparison is strict: a speed of 4.0 gives level 0, 4.5 gives level 1.
  void set_speed(double speed) override { drop_level_ = speed > 4.0 ? 1 : 0; }
  // Replaces the limit only; the window start and the frames already counted in it stay as they
  // are.
  void set_limit(std::uint32_t fps) override { limit_ = fps; }
  bool should_drop(bool is_keyframe) override;
  std::uint32_t last_rate() const override { return last_rate_; }
  void reset() override;
  std::uint8_t drop_level() const { return drop_level_; }

 private:
  PlaybackNow now_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint32_t limit_;
  std::uint32_t frames_in_window_ = 0;
  std::uint32_t last_rate_ = 0;
  std::uint8_t drop_level_ = 0;
};

class PlaybackAdapter final : public sdk::PlaybackService {
 public:
  explicit PlaybackAdapter(PlaybackNow now = {}) : now_(std::move(now)) {}
  boost::asio::awaitable<Result<std::shared_ptr<sdk::VodPlayer>, codec::MediaError>> create_vod_player(
      sdk::PlaybackRequest request) override;
  std::unique_ptr<sdk::PlaybackClock> create_playback_clock() override;
  std::unique_ptr<sdk::FrameRateLimiter> create_rate_limiter(std::uint32_t max_fps) override;

 private:
  PlaybackNow now_;
};

}  // namespace ostrivel::manager::stream
