// The budget for request bodies read at once: the shares of one address and of all, and what a
// hold gives back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/server/body_budget.hpp"

namespace ostrivel::http {
namespace {

TEST(BodyBudget, OneAddressTakesItsShareAndLeavesTheRestToOthers) {
  auto budget = BodyBudget::create(100, 40);
  auto a1 = budget->hold("10.0.0.1");
  auto a2 = budget->hold("10.0.0.1");
  EXPECT_TRUE(a1.grow_to(30));
  EXPECT_FALSE(a2.grow_to(20));  // past the address's share
  EXPECT_EQ(a2.held(), 0u);
  EXPECT_TRUE(a2.grow_to(10));
  auto b = budget->hold("10.0.0.2");
  EXPECT_TRUE(b.grow_to(40));
  auto c = budget->hold("10.0.0.3");
  EXPECT_FALSE(c.grow_to(21));  // past the whole budget
  EXPECT_TRUE(c.grow_to(20));
  EXPECT_EQ(budget->in_use(), 100u);
}

TEST(BodyBudget, AHoldGivesBackWhatItTookWhenItGoes) {
  auto budget = BodyBudget::create(64, 64);
  {
    auto h = budget->hold("a");
    EXPECT_TRUE(h.grow_to(16));
    EXPECT_TRUE(h.grow_to(48));
    EXPECT_TRUE(h.grow_to(8));  // never shrinks while held
    EXPECT_EQ(h.held(), 48u);
    auto moved = std::move(h);
    EXPECT_EQ(budget->in_use(), 48u);
  }
  EXPECT_EQ(budget->in_use(), 0u);
  auto again = budget->hold("a");
  EXPECT_TRUE(again.grow_to(64));
  BodyBudget::Hold none;
  EXPECT_FALSE(none.grow_to(1));
}

TEST(BodyBudget, TheDefaultNeedsManyAddressesToFillTheAnonymousPart) {
  const std::uint64_t largest = 16ull * 1024 * 1024;
  auto budget = BodyBudget::for_largest_body(largest);
  std::vector<BodyBudget::Hold> holds;
  holds.push_back(budget->hold("127.0.0.1"));
  EXPECT_TRUE(holds.back().grow_to(largest));
  auto second = budget->hold("127.0.0.1");
  EXPECT_FALSE(second.grow_to(1));  // one largest body per address
  for (int i = 2; i <= 12; ++i) {
    holds.push_back(budget->hold("127.0.0." + std::to_string(i)));
    EXPECT_TRUE(holds.back().grow_to(largest)) << i;
  }
  auto thirteenth = budget->hold("127.0.0.13");
  EXPECT_FALSE(thirteenth.grow_to(1));  // the reserve is not the anonymous sources'
  // What the reserve is for: an offer from an address already flooding, and a verified save.
  auto offer = budget->hold("127.0.0.1", BodyBudget::Kind::Small);
  EXPECT_TRUE(offer.grow_to(BodyBudget::kSmallBody));
  auto save = budget->hold("127.0.0.1", BodyBudget::Kind::Verified);
  EXPECT_TRUE(save.grow_to(largest));
}

TEST(BodyBudget, EachKindKeepsItsBounds) {
  // total 100, an anonymous source 20, a reserve of 40 for small bodies (10 a source) and
  // verified callers.
  struct Step {
    const char* address;
    BodyBudget::Kind kind;
    std::uint64_t bytes;
    bool taken;
  };
  using K = BodyBudget::Kind;
  const Step steps[] = {
      {"10.0.0.1", K::Anonymous, 20, true},  {"10.0.0.1", K::Anonymous, 1, false},  // its share
      {"10.0.0.2", K::Anonymous, 20, true},  {"10.0.0.3", K::Anonymous, 20, true},
      {"10.0.0.4", K::Anonymous, 1, false},                                          // the reserve
      {"10.0.0.1", K::Small, 10, true},      {"10.0.0.1", K::Small, 1, false},      // its small share
      {"10.0.0.4", K::Small, 10, true},      {"10.0.0.5", K::Verified, 20, true},
      {"10.0.0.5", K::Verified, 1, false},                                           // all of it
  };
  auto budget = BodyBudget::create({100, 20, 40, 10});
  std::vector<BodyBudget::Hold> holds;
  for (const auto& s : steps) {
    holds.push_back(budget->hold(s.address, s.kind));
    EXPECT_EQ(holds.back().grow_to(s.bytes), s.taken) << s.address << " " << s.bytes;
  }
  EXPECT_EQ(budget->in_use(), 100u);
  holds.clear();
  EXPECT_EQ(budget->in_use(), 0u);
  auto again = budget->hold("10.0.0.1");
  EXPECT_TRUE(again.grow_to(20));
}

TEST(BodyBudget, AKindFollowsTheHead) {
  EXPECT_EQ(BodyBudget::kind_of(false, true, BodyBudget::kSmallBody), BodyBudget::Kind::Small);
  EXPECT_EQ(BodyBudget::kind_of(false, true, BodyBudget::kSmallBody + 1), BodyBudget::Kind::Anonymous);
  EXPECT_EQ(BodyBudget::kind_of(false, false, 0), BodyBudget::Kind::Anonymous);  // chunked
  EXPECT_EQ(BodyBudget::kind_of(true, true, 1u << 30), BodyBudget::Kind::Verified);
}

TEST(BodyBudget, AnAddressSharesItsShareWithItsOtherSpellings) {
  // One source, however the listener spells it: a mapped IPv4 peer is its IPv4 address, and an
  // IPv6 peer takes its /64's share, which a host of that network could otherwise multiply.
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  for (const Case c : {Case{"127.0.0.1", "::ffff:127.0.0.1", true}, Case{"2001:db8::1", "2001:db8::2:3", true},
                       Case{"2001:db8:0:0:ffff::1", "2001:db8::1", true}, Case{"2001:db8:0:1::1", "2001:db8::1", false},
                       Case{"::1", "127.0.0.1", false}}) {
    auto budget = BodyBudget::create(100, 40);
    auto a = budget->hold(c.first);
    ASSERT_TRUE(a.grow_to(40)) << c.first;
    auto b = budget->hold(c.second);
    EXPECT_EQ(b.grow_to(1), !c.same) << c.first << " / " << c.second;
  }
}

// The verified callers' reserve: small bodies of many addresses fill all they may take and an
// anonymous large one cannot touch it, while a verified caller's body still finds its room.
TEST(BodyBudget, VerifiedCallersKeepAReserveNoAnonymousBodyTakes) {
  // total 100: large anonymous bodies 60, small ones 80, verified callers all of it.
  auto budget = BodyBudget::create({100, 60, 40, 10, 20});
  std::vector<BodyBudget::Hold> holds;
  for (int i = 1; i <= 8; ++i) {
    holds.push_back(budget->hold("10.0.1." + std::to_string(i), BodyBudget::Kind::Small));
    ASSERT_TRUE(holds.back().grow_to(10)) << i;
  }
  auto small = budget->hold("10.0.1.9", BodyBudget::Kind::Small);
  EXPECT_FALSE(small.grow_to(1));  // the verified reserve is not the small bodies'
  auto large = budget->hold("10.0.1.9");
  EXPECT_FALSE(large.grow_to(1));
  auto save = budget->hold("10.0.1.1", BodyBudget::Kind::Verified);
  EXPECT_TRUE(save.grow_to(20));
  EXPECT_EQ(budget->in_use(), 100u);
  EXPECT_EQ(budget->refused(), 2u);
}

// A body holds what it has received: a thousand bodies of one byte each hold a thousand bytes.
TEST(BodyBudget, TricklingBodiesHoldTheBytesTheySent) {
  auto budget = BodyBudget::for_largest_body(16ull * 1024 * 1024);
  std::vector<BodyBudget::Hold> holds;
  for (int i = 0; i < 1000; ++i) {
    holds.push_back(budget->hold("10.0.2." + std::to_string(i % 64), BodyBudget::Kind::Small));
    ASSERT_TRUE(holds.back().grow_to(1));
  }
  EXPECT_EQ(budget->in_use(), 1000u);
  EXPECT_EQ(budget->held_by("10.0.2.0"), 16u);
}

// A full pool: the newcomer's room comes from the source holding the most, its oldest body still
// being read, never from a source holding no more than the newcomer's will; a newcomer of the
// source holding the most is refused, and a body read whole is never asked.
TEST(BodyBudget, AFullBudgetGivesWayFromTheSourceHoldingTheMost) {
  struct Case {
    const char* what;
    const char* newcomer;
    BodyBudget::Kind kind;
    std::uint64_t bytes;
    bool answering_a;  // a's bodies are read whole
    const char* giver;  // none: no body gives way
    bool taken;
  };
  using K = BodyBudget::Kind;
  const Case cases[] = {
      {"a new source takes from the most", "d", K::Small, 10, false, "a", true},
      {"one holding 10 takes from one holding 30", "c", K::Small, 10, false, "a", true},
      {"one holding 20 does not take from one holding 30", "b", K::Small, 10, false, nullptr, false},
      {"the most is refused", "a", K::Small, 10, false, nullptr, false},
      {"bodies read whole are not asked: the next source", "d", K::Small, 10, true, "b", true},
      {"a large anonymous body too", "d", K::Anonymous, 10, false, "a", true},
      {"a verified body finds its reserve first", "d", K::Verified, 10, false, nullptr, true},
      {"past its reserve, the most gives way to it", "d", K::Verified, 20, false, "a", true},
  };
  for (const auto& c : cases) {
    // total 70: anonymous bodies 60, verified callers all of it; shares of 40, which the most
    // does not meet.
    auto budget = BodyBudget::create({70, 40, 10, 40, 10});
    struct Held {
      std::string source;
      int index;
      BodyBudget::Hold hold;
    };
    std::vector<Held> holds;
    std::vector<std::pair<std::string, int>> woken;
    for (const auto& [source, n] : std::vector<std::pair<std::string, int>>{{"a", 3}, {"b", 2}, {"c", 1}}) {
      for (int i = 0; i < n; ++i) {
        holds.push_back({source, i, budget->hold(source, K::Small)});
        ASSERT_TRUE(holds.back().hold.grow_to(10)) << c.what;
        holds.back().hold.may_give_way([&woken, source, i] { woken.emplace_back(source, i); });
        if (source == "a" && c.answering_a) holds.back().hold.read_done();
      }
    }
    auto mine = budget->hold(c.newcomer, c.kind);
    EXPECT_EQ(mine.grow_to(c.bytes), c.taken) << c.what;
    if (c.giver) {
      ASSERT_EQ(woken.size(), 1u) << c.what;
      EXPECT_EQ(woken[0].first, c.giver) << c.what;
      EXPECT_EQ(woken[0].second, 0) << c.what;  // its oldest
      for (const auto& h : holds) {
        EXPECT_EQ(h.hold.gave_way(), h.source == c.giver && h.index == 0) << c.what << " " << h.source << h.index;
      }
      EXPECT_EQ(budget->gave_way(), 1u) << c.what;
      EXPECT_EQ(budget->held_by(c.giver), (c.giver == std::string("a") ? 20u : 10u)) << c.what;
    } else {
      EXPECT_TRUE(woken.empty()) << c.what;
    }
    // A hold that gave way never grows again and gives back nothing twice.
    for (auto& h : holds) {
      if (h.hold.gave_way()) {
        EXPECT_FALSE(h.hold.grow_to(20)) << c.what;
      }
    }
    holds.clear();
    EXPECT_EQ(budget->in_use(), c.taken ? c.bytes : 0u) << c.what;
  }
}

}  // namespace
}  // namespace ostrivel::http
