// The budget for request bodies read at once: the shares of one address and of all, and what a
// hold gives back.
#include <gtest/gtest.h>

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

TEST(BodyBudget, TheDefaultAdmitsSeveralLargestBodies) {
  const std::uint64_t largest = 16ull * 1024 * 1024;
  auto budget = BodyBudget::for_largest_body(largest);
  std::vector<BodyBudget::Hold> holds;
  for (int i = 0; i < 4; ++i) {
    holds.push_back(budget->hold("127.0.0.1"));
    EXPECT_TRUE(holds.back().grow_to(largest));
  }
  auto fifth = budget->hold("127.0.0.1");
  EXPECT_FALSE(fifth.grow_to(1));
  auto other = budget->hold("127.0.0.2");
  EXPECT_TRUE(other.grow_to(largest));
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

}  // namespace
}  // namespace ostrivel::http
