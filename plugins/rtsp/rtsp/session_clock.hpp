#pragma once
// The media time a session's player is sent, kept for the whole session: across its PAUSEs and
// PLAYs and across a change of its stream's publisher. A player keeps its clock from one run to
// the next, so what it is sent must never go back: a new publisher starts its timestamps where it
// likes (mostly at 0), and a run that starts again at the last key frame would repeat times the
// player has had.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "codec/duration.hpp"

namespace plugin_rtsp {

// Microseconds on the session's own clock: the stream's time plus the session's offset. Signed,
// unlike the stream's times, since an offset may take a time below the stream's.
using SessionMicros = std::chrono::microseconds;

enum class ClockTrack : std::uint8_t { Video = 0, Audio = 1 };

class SessionClock {
 public:
  using WallClock = std::chrono::steady_clock;

  // A step this far beyond the time that passed since a track's previous frame is a new
  // timeline (a publisher whose times start higher), not the stream going on.
  static constexpr SessionMicros kAheadTolerance = std::chrono::seconds(10);
  // For this long after a rebase, a track that has not yet been sent a frame on the new timeline
  // leaves out frames that would take it back, rather than move the clock again: a publisher's
  // audio may start a little before its first key frame, and both tracks keep their relation.
  static constexpr WallClock::duration kFollowWindow = std::chrono::seconds(3);
  // The least a rebased track moves on past its previous frame.
  static constexpr SessionMicros kMinStep = std::chrono::milliseconds(1);

  // The offset to add to the stream times of a frame (decoding and presentation alike) of
  // `track`, whose decoding time is `decode`, sent at `now`; none when the frame would take its
  // track back and is left out (never a key frame: a player waits for the next one). A frame
  // whose time goes back on its track, or leaps far ahead of the wall clock, moves the session's
  // offset so that the stream goes on from where the session's clock stands now.
  std::optional<SessionMicros> place(ClockTrack track, ostrivel::codec::Duration decode, bool key,
                                     WallClock::time_point now);

  // How many times the clock was moved to a new timeline.
  std::uint64_t rebases() const { return epoch_; }

  static SessionMicros micros(ostrivel::codec::Duration d);

 private:
  struct Track {
    bool any = false;
    SessionMicros last{0};  // session time of its latest frame sent, in decoding order
    WallClock::time_point last_wall{};
    std::uint64_t epoch = 0;  // the timeline of its latest frame
  };
  std::array<Track, 2> tracks_{};
  SessionMicros offset_{0};
  std::uint64_t epoch_ = 0;
  WallClock::time_point rebased_at_{};
};

// The RTP time of session time `t` on a track whose session time 0 is `base`.
inline std::uint32_t session_rtp_time(std::uint32_t base, SessionMicros t, std::uint32_t clock_rate) {
  // Whole seconds and the rest apart, so that no time a stream can reach overflows.
  const std::int64_t us = t.count();
  const std::int64_t ticks = us / 1000000 * clock_rate + us % 1000000 * clock_rate / 1000000;
  return base + static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks));
}

}  // namespace plugin_rtsp
