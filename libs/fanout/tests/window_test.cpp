#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>

#include "fanout/member.hpp"

namespace ostrivel::fanout {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A handful of players is never held; from there the window grows with the count, never
// past 50 ms below 200 players and never past 100 ms at all, and never shrinks as players join.
TEST(FanoutWindow, GrowsWithPlayersWithinItsBounds) {
  struct Case {
    int players;
    microseconds want;
  };
  const Case cases[] = {
      {0, microseconds(0)},       {1, microseconds(0)},      {15, microseconds(0)},
      {16, milliseconds(8)},      {50, milliseconds(25)},    {100, milliseconds(50)},
      {199, milliseconds(50)},    {200, milliseconds(50)},   {500, microseconds(61950)},
      {700, microseconds(97350)}, {800, milliseconds(100)},  {1000, milliseconds(100)},
      {5000, milliseconds(100)},
  };
  for (const auto& c : cases) EXPECT_EQ(gather_window_for(c.players), c.want) << c.players;
  microseconds last{0};
  for (int n = 0; n < 3000; ++n) {
    const auto w = gather_window_for(n);
    ASSERT_GE(w, last) << n;
    ASSERT_LE(w, n < 200 ? microseconds(milliseconds(50)) : microseconds(milliseconds(100))) << n;
    last = w;
  }
}

// The pass rests through the frames that cannot complete a held batch and wakes a quarter
// interval before the one that can; never longer than the window, never without a known pace.
TEST(FanoutHoldRule, QuietUntilTheFrameThatCompletesTheWindow) {
  struct Case {
    int window_ms, interval_ms;
    int64_t newest, sent;
    microseconds want;
  };
  constexpr int64_t kNone = INT64_MIN;
  const Case cases[] = {
      {50, 33, 0, 0, microseconds(50000)},       // just sent: 66 ms to the completing frame, capped at the window
      {60, 30, 0, 0, microseconds(52500)},       // frames at 30 and 60, the second completes
      {50, 33, 33, 0, microseconds(0)},          // the next frame completes it
      {50, 40, 0, 0, microseconds(50000)},       // 70 ms to the completing frame: capped at the window
      {100, 33, 0, 0, microseconds(100000)},     // four frames: 123.75 ms, capped
      {100, 20, 0, 0, microseconds(95000)},      // five frames of 20 ms
      {50, 0, 0, 0, microseconds(0)},            // pace unknown
      {0, 33, 0, 0, microseconds(0)},            // nothing held
      {50, 33, kNone, kNone, microseconds(0)},   // no video yet
      {50, 33, 100, kNone, microseconds(0)},     // a member that never wrote video
      {50, 33, 0, 100, microseconds(0)},         // time went back
  };
  for (const auto& c : cases) {
    const HoldRule rule{milliseconds(c.window_ms), milliseconds(c.interval_ms)};
    EXPECT_EQ(rule.quiet_after(c.newest, c.sent), c.want) << c.window_ms << "/" << c.interval_ms << " " << c.newest;
  }
}

// Video ready but not written waits no longer than a little past the time the frame that
// completes the window is due, however late that frame comes; without such video, the backstop.
TEST(FanoutHoldRule, FreshVideoWaitsAtMostTheWindow) {
  struct Case {
    int window_ms, interval_ms;
    bool fresh;
    microseconds want;
  };
  const Case cases[] = {
      {100, 33, true, milliseconds(110)},      // three frames (99 ms) make the window: a tenth past it
      {100, 33, false, microseconds(149500)},  // window, an interval and half of one more
      {50, 33, true, microseconds(74250)},     // two frames: 66 ms and a quarter interval
      {50, 40, true, milliseconds(60)},        // 25 fps: the window and a quarter interval
      {100, 0, true, milliseconds(100)},       // pace unknown: the backstop, the window itself
      {100, 0, false, milliseconds(100)},
      {20, 200, true, milliseconds(70)},       // slow video: any frame completes it
      {0, 33, true, microseconds(0)},
  };
  for (const auto& c : cases) {
    const HoldRule rule{milliseconds(c.window_ms), milliseconds(c.interval_ms)};
    EXPECT_EQ(rule.longest_hold(c.fresh), c.want) << c.window_ms << " " << c.interval_ms << " " << c.fresh;
  }
}

}  // namespace
}  // namespace ostrivel::fanout
