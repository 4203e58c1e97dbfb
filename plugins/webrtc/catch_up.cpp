/*
 * Paces media by a credit counted in nanoseconds of media time, refilled at kSpeed times real time
 * and capped at kBurst. wait tells how long the next piece must be held and changes nothing; take
 * spends the credit and moves newest_ forward, so it has to follow for each piece that is sent.
 */
#include "webrtc/catch_up.hpp"

#include <algorithm>
#include <cmath>

namespace plugin_webrtc {

std::int64_t CatchUpPacer::credit_at(Clock::time_point now) const {
  const std::int64_t burst = std::chrono::nanoseconds(kBurst).count();
  if (!refilled_at_ || now <= *refilled_at_) return std::min(credit_, burst);
  const double gained = kSpeed * static_cast<double>(std::chrono::nanoseconds(now - *refilled_at_).count());
  return static_cast<std::int64_t>(std::min(static_cast<double>(credit_) + gained, static_cast<double>(burst)));
}

std::int64_t CatchUpPacer::cost(ostrivel::codec::Duration t) const {
  // Media of the other track, or out of order, at or before what went already is free.
  const std::uint64_t ns = t.as_nanos();
  if (!newest_ || ns <= *newest_) return 0;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(ns - *newest_, static_cast<std::uint64_t>(std::chrono::nanoseconds(kBurst).count())));
}

CatchUpPacer::Clock::duration CatchUpPacer::wait(ostrivel::codec::Duration t, Clock::time_point now) const {
  const std::int64_t short_by = cost(t) - credit_at(now);
  if (short_by <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(static_cast<double>(short_by) / kSpeed))));
}

void CatchUpPacer::take(ostrivel::codec::Duration t, Clock::time_point now) {
  // Reads the old refilled_at_ and newest_, so it must come before both are moved. Taking early
  // leaves a negative balance, which lengthens later waits.
  credit_ = credit_at(now) - cost(t);
  refilled_at_ = now;
  const std::uint64_t ns = t.as_nanos();
  newest_ = newest_ ? std::max(*newest_, ns) : ns;
}

}  // namespace plugin_webrtc
