#include <gtest/gtest.h>

#include <chrono>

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
      {199, milliseconds(50)},    {200, milliseconds(50)},   {500, microseconds(53900)},
      {800, milliseconds(100)},   {5000, milliseconds(100)},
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

}  // namespace
}  // namespace ostrivel::fanout
