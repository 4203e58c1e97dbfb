// The session's media clock: what a player is sent never goes back, across pauses and publishers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/session_clock.hpp"

namespace {

using plugin_rtsp::ClockTrack;
using plugin_rtsp::SessionClock;
using plugin_rtsp::SessionMicros;
using ostrivel::codec::Duration;
using namespace std::chrono_literals;

// One frame offered to the clock: its track, decoding time (ms), whether it is a key frame, and
// the wall time (ms after the start) at which it is sent.
struct Step {
  ClockTrack track;
  uint64_t dts_ms;
  bool key;
  int64_t wall_ms;
};

// What the session sent of each frame: its session time (ms), or -1 when it was left out.
std::vector<int64_t> run(const std::vector<Step>& steps, SessionClock& clock) {
  const auto t0 = SessionClock::WallClock::time_point{} + 1h;
  std::vector<int64_t> out;
  for (const auto& s : steps) {
    const auto off = clock.place(s.track, Duration::from_millis(s.dts_ms), s.key, t0 + std::chrono::milliseconds(s.wall_ms));
    out.push_back(off ? std::chrono::duration_cast<std::chrono::milliseconds>(
                            SessionClock::micros(Duration::from_millis(s.dts_ms)) + *off)
                            .count()
                      : -1);
  }
  return out;
}

constexpr auto V = ClockTrack::Video;
constexpr auto A = ClockTrack::Audio;

TEST(SessionClock, TimesNeverGoBackAndTracksKeepTheirRelation) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> sent;
    uint64_t rebases;
  };
  const std::vector<Case> cases = {
      {"a stream that goes on keeps its own times",
       {{V, 5000, true, 0}, {A, 5010, false, 5}, {V, 5040, false, 40}, {A, 5033, false, 45}},
       {5000, 5010, 5040, 5033},
       0},
      {"a pause of the same publisher: its times went on with the wall clock",
       {{V, 5000, true, 0}, {V, 5040, false, 40}, {V, 20000, true, 15040}, {V, 20040, false, 15080}},
       {5000, 5040, 20000, 20040},
       0},
      {"a new publisher from 0 goes on where the session's clock stands: its last time and the "
       "wall time since",
       {{V, 9960, false, 0}, {A, 9970, false, 10}, {V, 0, true, 1000}, {A, 20, false, 1010}, {V, 40, false, 1040}},
       {9960, 9970, 10960, 10980, 11000},
       1},
      {"its audio a little ahead of its key frame is left out until it passes what was sent, "
       "and the tracks keep their relation",
       {{V, 9960, false, 0}, {A, 9990, false, 0}, {V, 100, true, 10}, {A, 0, false, 10}, {A, 80, false, 10},
        {A, 120, false, 20}, {V, 140, false, 50}},
       {9960, 9990, 10000, -1, -1, 10020, 10040},
       1},
      {"a key frame is never left out: the clock moves for it",
       {{V, 9960, false, 0}, {A, 9990, false, 0}, {A, 5000, false, 10}, {V, 4000, true, 10}},
       {9960, 9990, 10000, 10000},
       2},
      {"a run that starts again at the last key frame after a short pause repeats no time",
       {{V, 4000, true, 0}, {V, 4960, false, 960}, {V, 4000, true, 1500}, {V, 4040, false, 1540}},
       {4000, 4960, 5500, 5540},
       1},
      {"a publisher whose times start an hour ahead is brought back to the wall clock",
       {{V, 2000, true, 0}, {V, 3600000, true, 2000}, {V, 3600040, false, 2040}},
       {2000, 4000, 4040},
       1},
      {"a step ahead within the wall time and the tolerance is the stream's own",
       {{V, 2000, true, 0}, {V, 14000, true, 2000}},
       {2000, 14000},
       0},
      {"an equal time is no step back",
       {{V, 2000, true, 0}, {V, 2000, false, 0}},
       {2000, 2000},
       0},
      {"a rebase with no wall time passed still moves on",
       {{V, 2000, true, 0}, {V, 0, true, 0}},
       {2000, 2001},
       1},
  };
  for (const auto& c : cases) {
    SessionClock clock;
    EXPECT_EQ(run(c.steps, clock), c.sent) << c.name;
    EXPECT_EQ(clock.rebases(), c.rebases) << c.name;
  }
}

TEST(SessionClock, AFollowingTrackRebasesByItselfOnceTheWindowIsOver) {
  SessionClock clock;
  // The video moved to a new timeline; the audio goes back long after: its own new timeline, from
  // where the session's clock stands then.
  const auto sent = run({{V, 9960, false, 0}, {A, 9990, false, 0}, {V, 100, true, 10}, {A, 0, false, 5010}}, clock);
  EXPECT_EQ(sent[2], 10000);
  EXPECT_EQ(sent[3], 15000);
  EXPECT_EQ(clock.rebases(), 2u);
}

TEST(SessionClock, RtpTimeFollowsTheSessionTimeAndWraps) {
  EXPECT_EQ(plugin_rtsp::session_rtp_time(1000, SessionMicros(1'000'000), 90000), 91000u);
  EXPECT_EQ(plugin_rtsp::session_rtp_time(0xFFFFFFF0u, SessionMicros(1000), 90000), 0xFFFFFFF0u + 90u);
  EXPECT_EQ(plugin_rtsp::session_rtp_time(7, SessionMicros(0), 44100), 7u);
  // Two days at 90 kHz: past 32 bits, and no overflow on the way.
  EXPECT_EQ(plugin_rtsp::session_rtp_time(0, SessionMicros(172800LL * 1'000'000), 90000),
            static_cast<uint32_t>(172800ULL * 90000));
}

}  // namespace
