#pragma once
// Playback of recorded media: players for recorded files, a playback clock that paces delivery
// against the monotonic clock, and a frame-rate limiter that thins out non-key frames.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "codec/duration.hpp"
#include "codec/media_error.hpp"

namespace ostrivel::sdk {

// What a caller asks a player for; the fields belong to whoever adds a real player factory.
struct PlaybackRequest {
  std::string file_path;
  std::string stream_path;
};

class VodPlayer {
 public:
  virtual ~VodPlayer() = default;
};

class PlaybackClock {
 public:
  virtual ~PlaybackClock() = default;
  // A speed above 0 is stored and makes the next wait start a new base; others are ignored.
  virtual void set_speed(double speed) = 0;
  virtual double speed() const = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual bool is_paused() const = 0;
  // How long to sleep before delivering media timestamp `t` (at most 500 ms; 100 ms while paused).
  virtual codec::Duration wait(codec::Duration t) = 0;
  virtual void reset() = 0;
};

class FrameRateLimiter {
 public:
  virtual ~FrameRateLimiter() = default;
  virtual void set_speed(double speed) = 0;
  virtual void set_limit(std::uint32_t fps) = 0;
  // Whether to drop this frame; keyframes are never dropped.
  virtual bool should_drop(bool is_keyframe) = 0;
  virtual std::uint32_t last_rate() const = 0;
  virtual void reset() = 0;
};

class PlaybackService {
 public:
  virtual ~PlaybackService() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<VodPlayer>, codec::MediaError>> create_vod_player(
      PlaybackRequest request) = 0;
  virtual std::unique_ptr<PlaybackClock> create_playback_clock() = 0;
  virtual std::unique_ptr<FrameRateLimiter> create_rate_limiter(std::uint32_t max_fps) = 0;
};

}  // namespace ostrivel::sdk
