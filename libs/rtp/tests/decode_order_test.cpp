#include <gtest/gtest.h>

#include <vector>

#include "rtp/decode_order.hpp"

namespace ostrivel::rtp {
namespace {

using codec::Duration;

// Presentation times in frames of 40 ms, in decoding order.
struct Case {
  const char* name;
  std::uint32_t depth;
  std::vector<std::uint64_t> frames;
};

TEST(DecodeOrder, DecodingTimesRiseAndNeverPassPresentation) {
  const Case cases[] = {
      {"no reordering", 0, {0, 1, 2, 3, 4}},
      {"one B-frame", 1, {0, 2, 1, 4, 3, 6, 5, 8, 7}},
      {"two B-frames", 2, {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}},
      {"B-pyramid", 2, {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11}},
      {"depth larger than needed", 4, {0, 2, 1, 4, 3, 6, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOrder d;
    d.set_depth(c.depth);
    std::vector<DecodeOrder::Times> out;
    for (auto f : c.frames) out.push_back(d.next(Duration::from_millis(1000 + f * 40)));
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_LE(out[i].dts, out[i].pts) << "frame " << i;
      // Presentation keeps its spacing: one constant shift for the whole track.
      EXPECT_EQ(out[i].pts.as_millis(), 1000 + c.frames[i] * 40 + c.depth) << "frame " << i;
      if (i > 0) {
        EXPECT_GT(out[i].dts, out[i - 1].dts) << "frame " << i;
      }
    }
  }
}

TEST(DecodeOrder, ClockJumpBackKeepsDecodingTimesFromFalling) {
  DecodeOrder d;
  d.set_depth(1);
  auto a = d.next(Duration::from_millis(5000));
  auto b = d.next(Duration::from_millis(5080));
  auto c = d.next(Duration::from_millis(100));  // the source restarted its clock
  EXPECT_LE(a.dts, b.dts);
  EXPECT_LE(c.dts, c.pts);
  // The window starts again with the new clock: B-frames get times below their own again.
  auto e = d.next(Duration::from_millis(180));
  auto f = d.next(Duration::from_millis(140));
  EXPECT_GE(e.dts, c.dts);
  EXPECT_GE(f.dts, e.dts);
  EXPECT_LE(f.dts, f.pts);
  EXPECT_LT(e.dts, e.pts);
}

}  // namespace
}  // namespace ostrivel::rtp
