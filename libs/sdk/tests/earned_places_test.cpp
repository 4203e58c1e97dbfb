// The places of the doors whose holders are no TCP connections: at a full door, the source holding
// the most gives its oldest place that keeps no media going, and only while it holds more than the
// newcomer's source will.
#include "sdk/network/earned_places.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using ostrivel::sdk::network::EarnedPlaces;
using namespace std::chrono_literals;

TEST(EarnedPlaces, AFullDoorTakesTheOldestLapsedPlaceOfTheSourceHoldingTheMost) {
  struct Holder {
    const char* source;
    // Bytes a second it moves over the 12 s before the newcomer (after its grace), or a viewer
    // taking its media (busy_for renewed).
    std::uint64_t rate;
    bool viewer_taking = false;
  };
  struct Case {
    const char* what;
    std::vector<Holder> holders;
    const char* newcomer;
    int closed;  // index of the holder closed, -1: none, the newcomer is refused
  };
  const std::uint64_t kReal = 250'000;  // a real stream
  const std::uint64_t kTrickle = 470;   // 188 B every 0.4 s
  const Case cases[] = {
      {"a trickling publisher of the most gives way, its oldest",
       {{"10.0.0.1", kTrickle}, {"10.0.0.1", kTrickle}, {"10.0.0.2", kTrickle}}, "10.0.0.9", 0},
      {"a real publisher stays: the most's next lapsed place goes",
       {{"10.0.0.1", kReal}, {"10.0.0.1", kTrickle}, {"10.0.0.2", kTrickle}}, "10.0.0.9", 1},
      {"a source holding only earning places is passed over",
       {{"10.0.0.1", kReal}, {"10.0.0.1", kReal}, {"10.0.0.1", kReal}, {"10.0.0.2", 0}, {"10.0.0.2", 0}},
       "10.0.0.9", 3},
      {"a viewer taking its media stays",
       {{"10.0.0.1", 0, true}, {"10.0.0.1", 0, true}, {"10.0.0.2", 0}}, "10.0.0.9", -1},
      {"half the floor lapses, just over it stays", {{"10.0.0.1", 1024}, {"10.0.0.1", 2 * 1024 + 600}}, "10.0.0.9", 0},
      {"an audio-only publisher (64 kbit/s) stays, a trickle of the same source goes",
       {{"10.0.0.1", 8000}, {"10.0.0.1", kTrickle}, {"10.0.0.2", kTrickle}}, "10.0.0.9", 1},
      {"no source holds more than the newcomer's will: refused",
       {{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.3", 0}}, "10.0.0.9", -1},
      {"the newcomer's own source holding the most is refused", {{"10.0.0.1", 0}, {"10.0.0.1", 0}}, "10.0.0.1", -1},
  };
  for (const auto& c : cases) {
    EarnedPlaces places({"test"});
    const auto start = EarnedPlaces::Clock::now();
    std::vector<int> closed;
    std::vector<std::shared_ptr<EarnedPlaces::Place>> held;
    for (std::size_t i = 0; i < c.holders.size(); ++i)
      held.push_back(places.hold(c.holders[i].source, [&closed, i] { closed.push_back(static_cast<int>(i)); }, start));
    // Past the grace: twelve seconds of media, a tenth of a second at a time.
    for (int tick = 1; tick <= 120; ++tick) {
      const auto now = start + 10s + tick * 100ms;
      for (std::size_t i = 0; i < c.holders.size(); ++i) {
        if (c.holders[i].rate) held[i]->earn(c.holders[i].rate / 10, now);
        if (c.holders[i].viewer_taking) held[i]->busy_for(3s, now);
      }
    }
    const auto at = start + 22s;
    EXPECT_EQ(places.give_way_to(c.newcomer, at), c.closed >= 0) << c.what;
    if (c.closed >= 0) {
      ASSERT_EQ(closed.size(), 1u) << c.what;
      EXPECT_EQ(closed.front(), c.closed) << c.what;
      // The closed place counts as the newcomer's until its holder goes.
      EXPECT_EQ(places.held(c.holders[c.closed].source),
                std::count_if(c.holders.begin(), c.holders.end(),
                              [&](const Holder& h) { return std::string(h.source) == c.holders[c.closed].source; }) - 1)
          << c.what;
    } else {
      EXPECT_TRUE(closed.empty()) << c.what;
    }
    for (auto& p : held) places.release(p);
    for (const auto& h : c.holders) EXPECT_EQ(places.held(h.source), 0u) << c.what;
  }
}

TEST(EarnedPlaces, ANewPlaceHasItsGraceAndAClosedOneIsAskedOnce) {
  EarnedPlaces places({"test"}, {16 * 1024, 10s, 5s});
  const auto start = EarnedPlaces::Clock::now();
  int closes = 0;
  auto a = places.hold("10.0.0.1", [&] { ++closes; }, start);
  auto b = places.hold("10.0.0.1", [&] { ++closes; }, start);
  EXPECT_FALSE(places.give_way_to("10.0.0.9", start + 4s));
  EXPECT_TRUE(places.give_way_to("10.0.0.9", start + 6s));
  EXPECT_EQ(closes, 1);
  // 10.0.0.1 now holds one that counts (the closing one is the newcomer's): no more from it.
  EXPECT_FALSE(places.give_way_to("10.0.0.8", start + 7s));
  EXPECT_EQ(closes, 1);
  places.release(a);
  places.release(b);
  EXPECT_EQ(places.held("10.0.0.1"), 0u);
  EXPECT_EQ(places.displaced(), 1u);
}

}  // namespace
