#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "fanout/loop_fill.hpp"

namespace ostrivel::fanout {
namespace {

TEST(FanoutLoopFill, NewPlayersFillOneLoopBeforeTheNext) {
  struct Case {
    std::vector<int> loads;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, 0},             // an idle server starts on the first loop
      {{99, 0, 0, 0}, 0},            // a hundred players and more stay with their publisher
      {{10, 0, 5, 0}, 0},            // loops emptied behind it do not draw connections away
      {{100, 3, 0, 0}, 1},           // the first full: the next with room
      {{100, 100, 100, 40}, 3},
      {{150, 120, 130, 125}, 1},     // all full: the least loaded
      {{120, 120, 110, 110}, 2},     // ties go to the first of them
      {{5, 100, 100, 100}, 0},       // one left by its players takes connections again
  };
  for (const auto& c : cases) EXPECT_EQ(pick_loop(c.loads, 100), c.want) << ::testing::PrintToString(c.loads);
}

}  // namespace
}  // namespace ostrivel::fanout
