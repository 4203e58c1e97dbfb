#include "rtp_handler/media_budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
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
      // Full: the address holding the most (127.0.0.2, first by its key among equals) gives up
      // its unit in assembly longest, a1's 150 bytes.
      {"at the total a fourth address's session comes in", 4, 101, Refusal::None, 851},
      {"the session that gave way hears it at its next growth, holding nothing", 0, 200, Refusal::GaveWay, 851},
      {"then holds again what the total allows", 0, 100, Refusal::None, 951},
      {"giving back", 3, 0, Refusal::None, 651},
      {"two addresses of one /64 share one share", 5, 200, Refusal::None, 851},
      {"the /64's second address", 6, 101, Refusal::Share, 851},
      {"the /64's second address within it", 6, 100, Refusal::None, 951},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(h[s.hold].hold_bytes(s.bytes), s.expect) << s.what;
    EXPECT_EQ(budget->in_use(), s.in_use) << s.what;
  }
  EXPECT_EQ(budget->held_by("127.0.0.2"), 250u);
  EXPECT_EQ(budget->held_by("2001:db8::77"), 300u);
  EXPECT_EQ(budget->given_way(), 1u);
  // A hold gives back what it holds when it goes, and a moved hold once only.
  MediaBudget::Hold moved = std::move(h[2]);
  h[2] = MediaBudget::Hold();
  EXPECT_EQ(budget->in_use(), 951u);
  moved.release();
  EXPECT_EQ(budget->in_use(), 651u);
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

// At the total the newcomer's room comes from the address holding the most, the unit in assembly
// longest first (not the oldest session), as many units as it needs, never from an address that
// holds no more than the newcomer's will; each session that gave way is told once.
TEST(MediaBudget, AtTheTotalTheAddressHoldingTheMostGivesItsOldestUnit) {
  auto budget = MediaBudget::create({1000, 400});
  std::map<std::string, int> told;
  auto hold = [&](const char* name, const char* address) {
    auto h = budget->hold(address);
    h.on_give_way([&told, name] { ++told[name]; });
    return h;
  };
  auto a1 = hold("a1", "127.0.0.10"), a2 = hold("a2", "127.0.0.10");
  auto b = hold("b", "127.0.0.11"), c = hold("c", "127.0.0.12");
  ASSERT_EQ(a1.hold_bytes(300), Refusal::None);
  ASSERT_EQ(a2.hold_bytes(100), Refusal::None);
  ASSERT_EQ(b.hold_bytes(400), Refusal::None);
  ASSERT_EQ(c.hold_bytes(200), Refusal::None);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  a1.unit_began();  // a1 finished a frame: a2's unit is the older one now

  // 150 more at a full total: 127.0.0.10 and .11 hold 400 each (.10 first by its key); a2's 100
  // are not enough, so .11, now the most, gives b's unit too.
  auto d = hold("d", "127.0.0.13");
  EXPECT_EQ(d.hold_bytes(150), Refusal::None);
  EXPECT_EQ(budget->in_use(), 650u);
  EXPECT_EQ(told, (std::map<std::string, int>{{"a2", 1}, {"b", 1}}));
  EXPECT_EQ(a1.held(), 300u);
  EXPECT_EQ(c.held(), 200u);
  EXPECT_EQ(a2.hold_bytes(100), Refusal::GaveWay);
  EXPECT_EQ(a2.hold_bytes(0), Refusal::None);
  EXPECT_EQ(b.hold_bytes(0), Refusal::None);  // giving all back needs no word
  EXPECT_EQ(b.hold_bytes(50), Refusal::None);  // and it is no longer marked
  EXPECT_EQ(budget->in_use(), 700u);

  // The address holding the most is refused at the total: nobody holds more than it would.
  auto e = hold("e", "127.0.0.14");
  ASSERT_EQ(e.hold_bytes(300), Refusal::None);
  EXPECT_EQ(budget->in_use(), 1000u);
  EXPECT_EQ(e.hold_bytes(350), Refusal::Total);
  // Nor does an address holding less than the newcomer's will give way: d (150) asks 100 more;
  // 127.0.0.10 (300) and .14 (300) hold more than 250, and .10 goes first.
  EXPECT_EQ(d.hold_bytes(250), Refusal::None);
  EXPECT_EQ(told["a1"], 1);
  EXPECT_EQ(told["e"], 0);
  EXPECT_EQ(told["c"], 0);
  EXPECT_EQ(budget->given_way(), 3u);
}
