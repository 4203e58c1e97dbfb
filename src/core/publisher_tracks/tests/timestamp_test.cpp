/*
 * Feeds short input sequences to the frame-rate limiter and to a normaliser that has no shared
 * stream base, and compares exact outputs. Both carry state between calls, so the order of calls
 * within a test matters and each test or gap case starts with a fresh object. Hint 0 lets a test
 * move the time line without gap correction.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/publisher_tracks/timestamp.hpp"

namespace ostrivel::core::publisher_tracks {
namespace {

constexpr std::uint64_t ms(std::uint64_t v) { return v * kNanosPerMilli; }
constexpr std::uint64_t s(std::uint64_t v) { return v * kNanosPerSec; }

TEST(TimestampNormalizer, FirstFrameIsOneMillisecondThenRelative) {
  TimestampNormalizer n;
  EXPECT_EQ(n.normalize(s(5000), 0, 1.0), ms(1));
  // One millisecond is a floor, not an offset: 40 ms past the base gives 40 ms, not 41.
  EXPECT_EQ(n.normalize(s(5000) + ms(40), 0, 1.0), ms(40));
  EXPECT_EQ(n.normalize(s(5000) + ms(1), 0, 1.0), ms(1));  // within 1 ms of the base
}

TEST(TimestampNormalizer, InputBeforeBaseGivesOneMillisecondAndKeepsBase) {
  TimestampNormalizer n;
  n.normalize(s(10), 0, 1.0);
  EXPECT_EQ(n.normalize(s(9), 0, 1.0), ms(1));
  EXPECT_EQ(n.base(), s(10));
  EXPECT_EQ(n.normalize(s(11), 0, 1.0), s(1));
}

struct GapCase {
  const char* name;
  std::int32_t hint;
  std::uint64_t jump_to;  // relative input after last = 1 s
  std::uint64_t expect;
};

// At hint 25 a frame lasts 40 ms and the largest gap kept is ten frames, 400 ms: 1 s to 1.4 s
// passes, 1 s to 10 s becomes 1.04 s.
TEST(TimestampNormalizer, GapCorrection) {
  const std::vector<GapCase> cases = {
      {"large jump bridged with one frame", 25, s(10), s(1) + ms(40)},
      {"exactly max gap is kept", 25, s(1) + ms(400), s(1) + ms(400)},
      {"hint 0 disables correction", 0, s(10), s(10)},
      {"hint above 100 disables correction", 101, s(10), s(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimestampNormalizer n;
    const std::uint64_t base = s(100);
    n.normalize(base, 0, 1.0);
    ASSERT_EQ(n.normalize(base + s(1), 0, 1.0), s(1));
    EXPECT_EQ(n.normalize(base + c.jump_to, c.hint, 1.0), c.expect);
    EXPECT_EQ(n.last(), c.expect);
  }
}

TEST(TimestampNormalizer, CorrectedBaseCarriesLaterInputs) {
  TimestampNormalizer n;
  n.normalize(s(100), 0, 1.0);
  n.normalize(s(101), 0, 1.0);
  ASSERT_EQ(n.normalize(s(110), 25, 1.0), s(1) + ms(40));
  // The base moved to 110 s - 1.04 s = 108.96 s, so this input needs no further correction.
  EXPECT_EQ(n.normalize(s(110) + ms(40), 25, 1.0), s(1) + ms(80));
}

TEST(TimestampNormalizer, BackwardJumpBelowCorrectedPointSaturatesBase) {
  TimestampNormalizer n;
  n.normalize(0, 0, 1.0);
  ASSERT_EQ(n.normalize(s(10), 0, 1.0), s(10));
  // Back to 0.5 s: corrected to 10.04 s; the base would be negative and stays at zero.
  EXPECT_EQ(n.normalize(ms(500), 25, 1.0), s(10) + ms(40));
  EXPECT_EQ(n.base(), 0u);
  // With the base at zero, 540 ms is still far behind 10.04 s, so this input is bridged as well.
  EXPECT_EQ(n.normalize(ms(540), 25, 1.0), s(10) + ms(80));
}

TEST(TimestampNormalizer, SpeedScalesFromAnchor) {
  TimestampNormalizer n;
  n.normalize(s(100), 0, 1.0);
  EXPECT_EQ(n.normalize(s(110), 0, 2.0), s(10));  // anchor set at 10 s
  EXPECT_EQ(n.normalize(s(112), 0, 2.0), s(11));
}

TEST(FpsLimiter, EntersAndLeavesDropMode) {
  FpsLimiter l;
  struct Step {
    bool key;
    std::uint32_t measured;
    bool drop;
    std::uint32_t mode;
  };
  // The first 31 sets the mode but passes; a key frame at 31 passes without ending it, and exactly
  // 30 on a key frame does.
  const std::vector<Step> steps = {
      {false, 30, false, 0}, {false, 31, false, 1}, {false, 31, true, 1},
      {true, 31, false, 1},  {false, 20, true, 1},  {true, 30, false, 0},
      {false, 30, false, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.should_drop(steps[i].key, steps[i].measured, 30), steps[i].drop);
    EXPECT_EQ(l.mode(), steps[i].mode);
  }
}

TEST(FpsLimiter, ZeroLimitNeverDrops) {
  FpsLimiter l;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.should_drop(false, 1000, 0));
  EXPECT_EQ(l.mode(), 0u);
}

}  // namespace
}  // namespace ostrivel::core::publisher_tracks
