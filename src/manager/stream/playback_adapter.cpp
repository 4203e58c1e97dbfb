/*
 * Paces playback and thins out frames when too many arrive. The clock ties the first timestamp it
 * sees to the current time and tells the caller how long to hold each later frame; the limiter
 * counts frames per window and decides which to drop. Both read time through a replaceable
 * function, which the adapter passes to everything it creates.
 */
#include "manager/stream/playback_adapter.hpp"

#include <algorithm>
#include <cmath>

#include "manager/stream/errors.hpp"

namespace ostrivel::manager::stream {

namespace {

PlaybackNow or_steady(PlaybackNow now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

std::chrono::nanoseconds to_nanos(codec::Duration d) { return d.to_chrono(); }

codec::Duration from_nanos(std::chrono::nanoseconds n) { return codec::Duration::from_chrono(n); }

}  // namespace

PlaybackClockImpl::PlaybackClockImpl(PlaybackNow now) : now_(or_steady(std::move(now))), base_instant_(now_()) {}

void PlaybackClockImpl::set_speed(double speed) {
  if (!(speed > 0.0)) return;  // 0, negative and non-numbers are ignored
  speed_ = speed;
  // The next wait() starts from a new base. Keeping the old one would rescale time already played:
  // 10 s in, a switch to speed 2 would make that point due at 5 s, and frames would rush out.
  started_ = false;
}

void PlaybackClockImpl::pause() {
  // A repeated pause keeps the first instant, so the whole break is counted.
  if (!paused_at_) paused_at_ = now_();
}

void PlaybackClockImpl::resume() {
  if (!paused_at_) return;
  const auto now = now_();
  if (now > *paused_at_) paused_total_ += std::chrono::duration_cast<Nanos>(now - *paused_at_);
  paused_at_.reset();
}

codec::Duration PlaybackClockImpl::wait(codec::Duration t) {
  using namespace std::chrono_literals;
  if (paused_at_) return from_nanos(100ms);
  const Nanos ts = to_nanos(t);
  if (!started_) {
    base_instant_ = now_();
    base_timestamp_ = ts;
    paused_total_ = Nanos::zero();
    started_ = true;
    return codec::Duration{};
  }
  const auto now = now_();
  Nanos elapsed = now > base_instant_ ? std::chrono::duration_cast<Nanos>(now - base_instant_) : Nanos::zero();
  elapsed -= paused_total_;
  // Example: base 2 s, frame at 6 s, speed 2 gives 2 s due. With 2.5 s passed, 0.6 s of it paused,
  // elapsed is 1.9 s and the result 100 ms. A timestamp before the base is due at once.
  Nanos due = ts > base_timestamp_ ? ts - base_timestamp_ : Nanos::zero();
  if (speed_ > 0.0) {
    const double secs = static_cast<double>(due.count()) / 1e9 / speed_;
    due = Nanos(static_cast<std::int64_t>(std::llround(secs * 1e9)));
  }
  // Capped at 500 ms, so a caller must ask again until it gets zero.
  if (due > elapsed) return from_nanos(std::min<Nanos>(due - elapsed, 500ms));
  return codec::Duration{};
}

void PlaybackClockImpl::reset() {
  started_ = false;
  paused_total_ = Nanos::zero();
  paused_at_.reset();
}

FrameRateLimiterImpl::FrameRateLimiterImpl(std::uint32_t limit, PlaybackNow now)
    : now_(or_steady(std::move(now))), window_start_(now_()), limit_(limit) {}

bool FrameRateLimiterImpl::should_drop(bool is_keyframe) {
  using namespace std::chrono_literals;
  ++frames_in_window_;
  const auto now = now_();
  // The window closes on the first frame that arrives 1 s or more after its start, and that frame
  // still counts in it. Dropped frames count too. With a limit of 30, windows of 40, 45, 20 and 20
  // frames give levels 1, 2, 1 and 0, so dropping ends only after two calm windows.
  if (now - window_start_ >= 1s) {
    const std::uint32_t count = frames_in_window_;
    last_rate_ = count;
    if (limit_ != 0) {
      if (count > limit_) {
        drop_level_ = static_cast<std::uint8_t>(std::min<int>(drop_level_ + 1, 2));
      } else if (drop_level_ > 0) {
        --drop_level_;
      }
    }
    frames_in_window_ = 0;
    window_start_ = now;
  }
  return drop_level_ != 0 && !is_keyframe;
}

void FrameRateLimiterImpl::reset() {
  frames_in_window_ = 0;
  last_rate_ = 0;
  drop_level_ = 0;
  window_start_ = now_();
}

boost::asio::awaitable<Result<std::shared_ptr<sdk::VodPlayer>, codec::MediaError>> PlaybackAdapter::create_vod_player(
    sdk::PlaybackRequest request) {
  (void)request;
  co_return Err{err_internal("VOD playback is not yet available; no VodPlayerFactory registered")};
}

std::unique_ptr<sdk::PlaybackClock> PlaybackAdapter::create_playback_clock() {
  return std::make_unique<PlaybackClockImpl>(now_);
}

std::unique_ptr<sdk::FrameRateLimiter> PlaybackAdapter::create_rate_limiter(std::uint32_t max_fps) {
  return std::make_unique<FrameRateLimiterImpl>(max_fps, now_);
}

}  // namespace ostrivel::manager::stream
