#include "rtp_handler/media_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace plugin_gb28181::rtp_handler;
using Refusal = MediaBudget::Refusal;

TEST(MediaBudget, SharePerSourceAndTotal) {
  // 1000 bytes in all, 300 of them for one source.
  auto budget = MediaBudget::create({1000, 300});
  struct Step {
    const char* what;
    int hold;  // index into the holds below
    std::uint64_t bytes;
    Refusal expect;
    std::uint64_t in_use;
  };
  std::vector<std::pair<const char*, const char*>> holders = {
      {"a1", "127.0.0.2"}, {"a2", "127.0.0.2"}, {"b", "127.0.0.3"}, {"c", "127.0.0.4"},
      {"d", "127.0.0.5"},  {"v6a", "2001:db8::1"}, {"v6b", "2001:db8::2"}, {"mapped", "::ffff:127.0.0.2"},
  };
  std::vector<MediaBudget::Hold> h;
  for (const auto& [name, address] : holders) h.push_back(budget->hold(address));
  const Step steps[] = {
      {"a first session within the share", 0, 200, Refusal::None, 200},
      {"its address's second session up to the share", 1, 100, Refusal::None, 300},
      {"one byte past the share", 1, 101, Refusal::Share, 300},
      {"the same address as IPv4-mapped IPv6 is the same source", 7, 1, Refusal::Share, 300},
      {"shrinking always succeeds", 0, 150, Refusal::None, 250},
      {"and leaves room in the share", 7, 50, Refusal::None, 300},
      {"another address has its own share", 2, 300, Refusal::None, 600},
      {"a third", 3, 300, Refusal::None, 900},
      {"the total is reached before a fourth's share", 4, 101, Refusal::Total, 900},
      {"what is left of it", 4, 100, Refusal::None, 1000},
      {"an IPv6 address when the total is full", 5, 1, Refusal::Total, 1000},
      {"giving back", 3, 0, Refusal::None, 700},
      {"two addresses of one /64 share one share", 5, 200, Refusal::None, 900},
      {"the /64's second address", 6, 101, Refusal::Share, 900},
      {"the /64's second address within it", 6, 100, Refusal::None, 1000},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(h[s.hold].hold_bytes(s.bytes), s.expect) << s.what;
    EXPECT_EQ(budget->in_use(), s.in_use) << s.what;
  }
  EXPECT_EQ(budget->held_by("127.0.0.2"), 300u);
  EXPECT_EQ(budget->held_by("2001:db8::77"), 300u);
  // A hold gives back what it holds when it goes, and a moved hold once only.
  MediaBudget::Hold moved = std::move(h[2]);
  h[2] = MediaBudget::Hold();
  EXPECT_EQ(budget->in_use(), 1000u);
  moved.release();
  EXPECT_EQ(budget->in_use(), 700u);
  h.clear();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->held_by("127.0.0.2"), 0u);
}

TEST(MediaBudget, TheShareDefaultsToATenthAndNeverPassesTheTotal) {
  EXPECT_EQ(MediaBudget::create({MediaBudget::kDefaultTotal, 0})->limits().per_source, MediaBudget::kDefaultTotal / 10);
  EXPECT_EQ(MediaBudget::create({1000, 5000})->limits().per_source, 1000u);
  EXPECT_EQ(MediaBudget::create({5, 0})->limits().per_source, 1u);
  // A hold of no budget holds nothing and refuses nothing.
  MediaBudget::Hold none;
  EXPECT_EQ(none.hold_bytes(1u << 30), Refusal::None);
}
