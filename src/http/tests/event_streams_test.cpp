// The places of the event streams: each address's share, and who gives way when all are taken.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server/event_streams.hpp"

namespace ostrivel::http {
namespace {

using Refusal = EventStreamSlots::Refusal;

TEST(EventStreamSlots, EachAddressWithinItsShare) {
  auto slots = EventStreamSlots::create(4, 2);
  Refusal why = Refusal::None;
  auto a1 = slots->take("10.0.0.1", why);
  auto a2 = slots->take("10.0.0.1", why);
  EXPECT_TRUE(a1 && a2);
  auto a3 = slots->take("10.0.0.1", why);
  EXPECT_FALSE(a3);
  EXPECT_EQ(why, Refusal::Address);
  a1.release();
  auto a4 = slots->take("::ffff:10.0.0.1", why);  // the same source, spelled as a mapped address
  EXPECT_TRUE(a4);
  EXPECT_FALSE(slots->take("10.0.0.1", why));
  EXPECT_EQ(slots->open(), 2u);
}

// All places taken: the newcomer's comes from the address holding the most (its oldest stream),
// never from one holding no more than the newcomer's will; a stream not offered (its head not yet
// written) is not asked.
TEST(EventStreamSlots, AFullPoolGivesWayFromTheAddressHoldingTheMost) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> held;
    std::string newcomer;
    const char* giver;  // none: refused
    bool offer_a = true;
  };
  const std::vector<Case> cases = {
      {"a new address takes from the most", {{"a", 4}, {"b", 3}, {"c", 1}}, "d", "a"},
      {"one holding one takes from one holding four", {{"a", 4}, {"b", 3}, {"c", 1}}, "c", "a"},
      {"one holding three does not take from one holding four", {{"a", 4}, {"b", 3}, {"c", 1}}, "b", nullptr},
      {"the most is refused", {{"a", 4}, {"b", 3}, {"c", 1}}, "a", nullptr},
      {"32 x 8: a new address opens", {}, "z", "a0"},
      {"streams not offered are not asked", {{"a", 4}, {"b", 3}, {"c", 1}}, "d", "b", false},
  };
  for (auto c : cases) {
    if (c.held.empty())
      for (int i = 0; i < 32; ++i) c.held.emplace_back("a" + std::to_string(i), 8);
    std::size_t total = 0;
    for (const auto& [a, n] : c.held) total += static_cast<std::size_t>(n);
    auto slots = EventStreamSlots::create(total, 8);
    struct Open {
      std::string source;
      int index;
      EventStreamSlots::Slot slot;
      std::optional<EventStreamSlots::Slot::Offered> offered;
    };
    std::vector<Open> open;
    open.reserve(total);
    std::vector<std::pair<std::string, int>> closed;
    for (const auto& [a, n] : c.held) {
      for (int i = 0; i < n; ++i) {
        Refusal why = Refusal::None;
        open.push_back({a, i, slots->take(a, why), std::nullopt});
        ASSERT_TRUE(open.back().slot) << c.what;
        if (a != "a" || c.offer_a)
          open.back().offered.emplace(open.back().slot.may_give_way([&closed, a, i] { closed.emplace_back(a, i); }));
      }
    }
    Refusal why = Refusal::None;
    auto mine = slots->take(c.newcomer, why);
    EXPECT_EQ(static_cast<bool>(mine), c.giver != nullptr) << c.what;
    if (c.giver) {
      ASSERT_EQ(closed.size(), 1u) << c.what;
      EXPECT_EQ(closed[0].first, c.giver) << c.what;
      EXPECT_EQ(closed[0].second, 0) << c.what;
      EXPECT_EQ(slots->gave_way(), 1u) << c.what;
    } else {
      EXPECT_TRUE(closed.empty()) << c.what;
      EXPECT_EQ(why, Refusal::Total) << c.what;
    }
    EXPECT_EQ(slots->open(), total) << c.what;
    for (auto& o : open) o.offered.reset();
    open.clear();
    EXPECT_EQ(slots->open(), mine ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace ostrivel::http
