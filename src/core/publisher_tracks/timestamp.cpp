/*
 * Turns an input time into an offset from the base, floors it at 1 ms, bridges gaps, then applies
 * speed and the stream's origin. The offset kept for the next call is the unscaled one, so gaps
 * are measured before speed and origin. The limiter shares nothing with this and keeps just its
 * mode between frames.
 */
#include "core/publisher_tracks/timestamp.hpp"

#include <cmath>
#include <limits>

namespace ostrivel::core::publisher_tracks {

namespace {

std::uint64_t secs_to_nanos(double secs) {
  // The negated test sends NaN to 0 too.
  if (!(secs > 0)) return 0;
  const double ns = std::round(secs * 1e9);
  if (ns >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::uint64_t TimestampNormalizer::normalize(std::uint64_t input, std::int32_t hint, double speed) {
  if (!started_) {
    base_ = stream_base_ ? stream_base_->claim(input) : input;
  }
  std::uint64_t rel = kNanosPerMilli;
  if (input >= base_) {
    rel = input - base_;
    if (rel <= kNanosPerMilli) rel = kNanosPerMilli;
  }
  // Comes after the floor because the origin depends on the first offset; `started_` is set here,
  // not above, since both blocks test it.
  if (!started_) {
    origin_ = stream_base_ ? stream_base_->origin_for(track_, rel) : 0;
    started_ = true;
  }

  if (hint >= 1 && hint <= 100) {
    const double frame_secs = 1.0 / static_cast<double>(hint);
    const std::uint64_t frame = secs_to_nanos(frame_secs);
    const std::uint64_t max_gap = secs_to_nanos(frame_secs * 10.0 * speed);
    // `last_` is 0 only before the first frame, which therefore has no gap to correct.
    if (last_ != 0 && abs_diff(rel, last_) > max_gap) {
      rel = last_ + frame;
      // Later inputs continue from the corrected point. When the input has jumped back so far
      // that the difference would be negative, the base saturates at zero.
      base_ = input > rel ? input - rel : 0;
    }
  }

  last_ = rel;

  if (std::fabs(anchor_speed_ - speed) > std::numeric_limits<double>::epsilon()) {
    anchor_ = rel;
    anchor_speed_ = speed;
  }
  if (speed == 1.0) return finish(origin_ + rel);
  // Input can run back behind the anchor, where the unsigned subtraction below would wrap.
  if (rel < anchor_) return finish(origin_ + rel);
  const double scaled = static_cast<double>(rel - anchor_) / 1e9 / speed;
  return finish(origin_ + anchor_ + secs_to_nanos(scaled));
}

std::uint64_t TimestampNormalizer::finish(std::uint64_t out) {
  // A repeated or backward time leaves the previous step in place.
  if (prev_out_ != 0 && out > prev_out_) step_ = out - prev_out_;
  prev_out_ = out;
  return out;
}

bool FpsLimiter::should_drop(bool is_key, std::uint32_t measured, std::uint32_t limit) {
  if (limit == 0) return false;
  if (mode_.load(std::memory_order_relaxed) == 0) {
    // The frame that trips the limit still passes; dropping starts with the next non-key frame.
    if (measured > limit) mode_.store(1, std::memory_order_relaxed);
    return false;
  }
  if (is_key && measured <= limit) {
    mode_.store(0, std::memory_order_relaxed);
    return false;
  }
  return !is_key;
}

}  // namespace ostrivel::core::publisher_tracks
