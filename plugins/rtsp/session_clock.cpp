/*
 * Puts the decode times of several tracks on one session clock through a shared offset, which a
 * jump on any checked track moves for all. place() returns that offset, not the placed time.
 */
#include "rtsp/session_clock.hpp"

#include <algorithm>
#include <limits>

namespace plugin_rtsp {

SessionMicros SessionClock::micros(ostrivel::codec::Duration d) {
  // Half the range leaves headroom for the offset and tolerance added later.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<SessionMicros::rep>::max() / 2);
  return SessionMicros(static_cast<SessionMicros::rep>(std::min(d.as_micros(), max)));
}

std::optional<SessionMicros> SessionClock::place(ClockTrack track, ostrivel::codec::Duration decode,
                                                 bool key, WallClock::time_point now) {
  Track& k = tracks_[static_cast<std::size_t>(track)];
  const SessionMicros t = micros(decode);
  const SessionMicros s = t + offset_;
  auto accept = [&](SessionMicros at) {
    k.any = true;
    k.last = std::max(k.last, at);
    k.last_wall = now;
    k.epoch = epoch_;
    return offset_;
  };
  if (!k.any) return accept(s);
  const auto elapsed = std::chrono::duration_cast<SessionMicros>(now - k.last_wall);
  const bool back = s < k.last;
  const bool ahead = s > k.last + elapsed + kAheadTolerance;
  if (!back && !ahead) return accept(s);
  // Another track has rebased since this one's last accepted time, so a late non-key unit gets
  // nullopt and changes no state, instead of moving the shared offset again.
  if (back && !key && k.epoch != epoch_ && now - rebased_at_ <= kFollowWindow) return std::nullopt;
  // A new timeline: it goes on from where the session's clock stands now, the latest time sent on
  // any track and the wall time since.
  SessionMicros target = k.last + kMinStep;
  for (const Track& j : tracks_)
    if (j.any) target = std::max(target, j.last + std::chrono::duration_cast<SessionMicros>(now - j.last_wall));
  // With target 5000 and t 200 the offset becomes 4800, so this unit lands exactly on target.
  offset_ = target - t;
  ++epoch_;
  rebased_at_ = now;
  return accept(target);
}

}  // namespace plugin_rtsp
