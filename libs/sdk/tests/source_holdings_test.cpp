#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/network/source_holdings.hpp"

using ostrivel::sdk::network::SourceHoldings;

TEST(SourceHoldings, CountsInAllAndPerSourceAndForgetsEmptySources) {
  SourceHoldings<> h;
  h.add("a", 3);
  h.add("b");
  h.remove("a");
  EXPECT_EQ(h.held("a"), 2u);
  EXPECT_EQ(h.held("b"), 1u);
  EXPECT_EQ(h.total(), 3u);
  h.remove("a", 10);  // more than it holds: what it holds
  h.remove("nobody", 5);
  EXPECT_EQ(h.held("a"), 0u);
  EXPECT_EQ(h.total(), 1u);
  EXPECT_EQ(h.sources(), 1u);
  ASSERT_TRUE(h.most());
  EXPECT_EQ(h.most()->first, "b");
  h.remove("b");
  EXPECT_FALSE(h.most());
  EXPECT_EQ(h.sources(), 0u);
}

// Who a full pool takes a newcomer's place from: the source holding the most, and only while it
// holds more than the newcomer's will once it is in.
TEST(SourceHoldings, TheSourceHoldingTheMostGivesWayOnlyToOneHoldingLess) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> held;
    std::string newcomer;
    std::uint64_t units;
    std::optional<std::string> giver;
  };
  const std::vector<Case> cases = {
      {"a stranger takes from the biggest", {{"a", 5}, {"b", 3}}, "c", 1, "a"},
      {"the biggest itself is refused", {{"a", 5}, {"b", 3}}, "a", 1, std::nullopt},
      {"the second takes from the biggest", {{"a", 5}, {"b", 3}}, "b", 1, "a"},
      {"one more than the newcomer's after is not enough", {{"a", 4}, {"b", 3}}, "b", 1, std::nullopt},
      {"an even pool is kept", {{"a", 1}, {"b", 1}, {"c", 1}}, "d", 1, std::nullopt},
      {"two apart gives way", {{"a", 2}, {"b", 1}}, "c", 1, "a"},
      {"units count: bytes", {{"a", 100}, {"b", 40}}, "b", 60, std::nullopt},
      {"units count: fewer bytes", {{"a", 100}, {"b", 40}}, "b", 59, "a"},
      {"an empty pool has nobody to ask", {}, "a", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SourceHoldings<> h;
    for (const auto& [s, n] : c.held) h.add(s, n);
    EXPECT_EQ(h.giver_for(c.newcomer, c.units), c.giver) << c.what;
  }
}

TEST(SourceHoldings, SourcesAreOfferedMostFirstUntilOneHasAHolderToEnd) {
  SourceHoldings<> h;
  h.add("a", 9);
  h.add("b", 7);
  h.add("c", 2);
  h.add("d", 1);
  std::vector<std::string> asked;
  // "a" has nobody who may go (all playing); "b" does.
  EXPECT_TRUE(h.give_way_to("d", 1, [&](const std::string& s) {
    asked.push_back(s);
    return s == "b";
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  asked.clear();
  // Nobody may go: "c" (2) is never asked, since it holds no more than "d" (1) will with 1 more.
  EXPECT_FALSE(h.give_way_to("d", 1, [&](const std::string& s) {
    asked.push_back(s);
    return false;
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.may_give_way("a", "d"));
  EXPECT_FALSE(h.may_give_way("c", "d"));
  EXPECT_FALSE(h.may_give_way("a", "a"));
}
