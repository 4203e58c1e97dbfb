/*
 * Drives TrackOrder, which merges video and audio frames by timestamp, on a made-up clock, so no
 * test really waits. Each step pushes its frames at a given time, calls release with that same
 * time and records what came out as text such as "v0 a0 a23". The last test uses drain, which
 * hands over held frames without waiting for the other track.
 */
#include "sdk/media/track_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrivel::sdk {
namespace {

using Order = TrackOrder<std::string>;
using Clock = Order::Clock;
using std::chrono::milliseconds;

// One step: frames pushed at `at_ms` (wall time since the start), then what leaves.
struct Step {
  int at_ms;
  std::vector<std::pair<char, int>> push;  // 'v' or 'a', timestamp
  std::string want;                        // frames released by this step, "v40 a23 ..."
};

// The steps share one Order, so a frame held back in one step can appear in the output of a later
// one.
void run_steps(Order& o, Clock::time_point t0, const std::vector<Step>& steps, std::vector<std::string>& got) {
  for (const auto& s : steps) {
    const auto now = t0 + milliseconds(s.at_ms);
    for (auto [k, ms] : s.push)
      o.push(k == 'v' ? TrackKind::Video : TrackKind::Audio, static_cast<std::uint64_t>(ms),
             std::string(1, k) + std::to_string(ms), now);
    std::string out;
    o.release(now, [&](TrackKind, std::string f) { out += (out.empty() ? "" : " ") + f; });
    got.push_back(out);
  }
}

TEST(TrackOrder, KeepsBothTracksInTimestampOrderAfterTheBacklog) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Equal timestamps let video go first. In the bounded wait, a23 is pushed at 10 ms, still held
  // at 150 and out at 215, while a46, pushed at 150, is held at 260 and out at 355. Both fit a
  // wait counted from the frame's own push that ends after 140 ms and by 205 ms.
  const std::vector<Case> cases = {
      {"backlog merged, then each frame waits for the other track to catch up",
       {{0, {{'v', 0}, {'v', 40}, {'a', 0}, {'a', 23}}, "v0 a0 a23"},
        {10, {{'a', 46}}, "v40"},
        {20, {{'v', 80}}, "a46"},
        {30, {{'a', 69}, {'a', 92}}, "a69 v80"}}},
      {"a track that never showed anything is not waited for",
       {{0, {{'v', 0}, {'v', 40}}, "v0 v40"}, {40, {{'v', 80}}, "v80"}}},
      {"the wait is bounded",
       {{0, {{'a', 0}, {'v', 0}}, "v0 a0"}, {10, {{'a', 23}}, ""}, {150, {{'a', 46}}, ""}, {215, {}, "a23"},
        {260, {}, ""}, {355, {}, "a46"}}},
      {"a track quiet for a second is not waited for",
       {{0, {{'a', 0}, {'v', 0}}, "v0 a0"}, {1100, {{'v', 40}}, "v40"}}},
      {"a frame the other track has already passed leaves at once",
       {{0, {{'a', 0}, {'v', 0}}, "v0 a0"}, {10, {{'a', 100}}, ""}, {215, {}, "a100"}, {220, {{'v', 40}}, "v40"}}},
  };
  for (const auto& c : cases) {
    Order o;
    std::vector<std::string> got;
    // Starting an hour past the clock's epoch keeps every step's time apart from a
    // default-constructed time_point.
    run_steps(o, Clock::time_point{} + std::chrono::hours(1), c.steps, got);
    ASSERT_EQ(got.size(), c.steps.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.steps[i].want) << c.name << " step " << i;
  }
}

TEST(TrackOrder, DrainHandsOverWhatIsHeldInOrder) {
  Order o;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  o.push(TrackKind::Audio, 0, "a0", t0);
  o.push(TrackKind::Video, 0, "v0", t0);
  // Both tracks have now shown a frame, so v40 and v80 must wait for audio; had audio never
  // appeared, release would let them go at once.
  o.release(t0, [](TrackKind, std::string) {});
  o.push(TrackKind::Video, 40, "v40", t0);
  o.push(TrackKind::Video, 80, "v80", t0);
  std::string out;
  o.release(t0, [&](TrackKind, std::string f) { out += f + " "; });
  EXPECT_EQ(out, "");
  EXPECT_EQ(o.held(TrackKind::Video), 2u);
  o.drain([&](TrackKind, std::string f) { out += f + " "; });
  EXPECT_EQ(out, "v40 v80 ");
  EXPECT_TRUE(o.empty());
}

}  // namespace
}  // namespace ostrivel::sdk
