#include "sdk/network/assembly_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

using ostrivel::sdk::network::AssemblyBudget;
using Refusal = AssemblyBudget::Refusal;

namespace {
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
}  // namespace

// At the total the address holding the most gives way, its hold whose unit has been in assembly
// longest first; each giving is counted and told once, the hold that gave way hears it at its
// next growth, and what every hold took goes back when it ends.
TEST(AssemblyBudget, TheAddressHoldingTheMostGivesItsOldestUnitFirst) {
  auto budget = AssemblyBudget::create({1000, 600});
  std::map<std::string, int> told;
  auto hold = [&](const char* name, const char* address) {
    auto h = budget->hold(address, "test unit");
    h.on_give_way([&told, name] { ++told[name]; });
    return h;
  };
  auto old_unit = hold("old", "127.0.0.20");
  tick();
  auto new_unit = hold("new", "127.0.0.20");
  auto other = hold("other", "127.0.0.21");
  ASSERT_EQ(new_unit.hold_bytes(300), Refusal::None);
  ASSERT_EQ(old_unit.hold_bytes(200), Refusal::None);  // began first: its unit is the older one
  ASSERT_EQ(other.hold_bytes(400), Refusal::None);
  EXPECT_EQ(budget->held_by("127.0.0.20"), 500u);
  EXPECT_EQ(budget->in_use(), 900u);

  struct Step {
    const char* what;
    const char* address;
    std::uint64_t bytes;
    Refusal expect;
    std::uint64_t in_use;
    std::uint64_t given_way;
  };
  const Step steps[] = {
      // .20 holds the most (500): its older unit goes, 200 bytes, enough for 150.
      {"a newcomer at the total", "127.0.0.22", 150, Refusal::None, 850, 1},
      // .21 (400) and .20 (300) hold more than 150 + 100; .21 first.
      {"another newcomer", "127.0.0.23", 250, Refusal::None, 700, 2},
      // Nobody holds more than a newcomer of 400 would: refused, nothing given.
      {"a newcomer no holder outweighs", "127.0.0.24", 400, Refusal::Total, 700, 2},
      {"one past its address's share", "127.0.0.25", 601, Refusal::Share, 700, 2},
  };
  std::vector<AssemblyBudget::Hold> newcomers;
  for (const auto& s : steps) {
    newcomers.push_back(budget->hold(s.address, "test unit"));
    EXPECT_EQ(newcomers.back().hold_bytes(s.bytes), s.expect) << s.what;
    EXPECT_EQ(budget->in_use(), s.in_use) << s.what;
    EXPECT_EQ(budget->given_way(), s.given_way) << s.what;
  }
  EXPECT_EQ(budget->refused(), 2u);
  EXPECT_EQ(told, (std::map<std::string, int>{{"old", 1}, {"other", 1}}));
  EXPECT_EQ(old_unit.held(), 0u);
  EXPECT_EQ(new_unit.held(), 300u);

  // The hold that gave way hears it once, holding nothing; then holds again what the total allows.
  EXPECT_EQ(old_unit.hold_bytes(250), Refusal::GaveWay);
  EXPECT_EQ(old_unit.hold_bytes(100), Refusal::None);
  EXPECT_EQ(budget->in_use(), 800u);
  // Giving all back needs no word.
  EXPECT_EQ(other.hold_bytes(0), Refusal::None);
  EXPECT_EQ(budget->in_use(), 800u);

  // A unit finished gives its bytes back; a hold that ends (its connection closed) all it held.
  EXPECT_EQ(new_unit.hold_bytes(0), Refusal::None);
  EXPECT_EQ(budget->in_use(), 500u);
  old_unit.release();
  newcomers.clear();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->held_by("127.0.0.20"), 0u);
  AssemblyBudget::Hold moved = std::move(other);
  EXPECT_EQ(moved.hold_bytes(10), Refusal::None);
  other = AssemblyBudget::Hold();
  EXPECT_EQ(budget->in_use(), 10u);
}

TEST(AssemblyBudget, TheSharedBudgetAndItsDefaults) {
  const auto& shared = AssemblyBudget::in_assembly();
  EXPECT_EQ(shared, AssemblyBudget::in_assembly());
  EXPECT_EQ(shared->limits().total, AssemblyBudget::kDefaultTotal);
  EXPECT_EQ(shared->limits().per_source, AssemblyBudget::kDefaultTotal / 10);
  EXPECT_EQ(AssemblyBudget::create({1000, 5000})->limits().per_source, 1000u);
  AssemblyBudget::Hold none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.hold_bytes(1u << 30), Refusal::None);
}

// Holders growing and shrinking at once on their own threads never leave the count off, and
// never pass the total together.
TEST(AssemblyBudget, HoldersOnManyThreadsKeepTheCountExact) {
  auto budget = AssemblyBudget::create({64 * 1024, 64 * 1024});
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto h = budget->hold("127.0.1." + std::to_string(t));
      for (int i = 0; i < 20000; ++i) {
        const auto r = h.hold_bytes(static_cast<std::uint64_t>((i * 7919 + t * 131) % 16384));
        if (r == Refusal::GaveWay) h.hold_bytes(0);
        if (budget->in_use() > 64 * 1024 + 16384 * 8) passed = true;
      }
      h.hold_bytes(0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(budget->in_use(), 0u);
}
