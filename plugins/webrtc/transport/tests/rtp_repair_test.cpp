#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/bytes.hpp"
#include "transport/rtp_repair.hpp"

namespace plugin_webrtc::transport {
namespace {

using namespace std::chrono_literals;
using Clock = RtpRepair::Clock;
using ostrivel::rtp::RtpPacket;

RtpPacket packet(std::uint16_t seq, std::uint32_t ssrc = 0xABCD) {
  RtpPacket p;
  p.sequence_number = seq;
  p.ssrc = ssrc;
  p.timestamp = seq * 3000u;
  return p;
}

// A packet arriving ('p') or the timer running ('t'), `ms` after the start.
struct Step {
  char op;
  std::uint16_t seq;
  int ms;
};

struct Trace {
  std::vector<std::uint16_t> out;   // handed on, in order
  std::vector<std::uint16_t> nack;  // asked for, every NACK together
  RtpRepair repair;
};

void play(Trace& r, const std::vector<Step>& steps, std::uint32_t ssrc = 0xABCD) {
  const auto t0 = Clock::time_point{} + 1h;
  std::vector<RtpPacket> out;
  std::vector<std::uint16_t> nack;
  for (const auto& s : steps) {
    const auto now = t0 + std::chrono::milliseconds(s.ms);
    if (s.op == 'p') r.repair.push(packet(s.seq, ssrc), now, out);
    else r.repair.poll(now, nack, out);
    for (const auto& p : out) r.out.push_back(p.sequence_number);
    r.nack.insert(r.nack.end(), nack.begin(), nack.end());
    out.clear();
    nack.clear();
  }
}

TEST(RtpRepair, SequencePatterns) {
  using V = std::vector<std::uint16_t>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    V out, nack;
    std::uint64_t repaired, abandoned, discarded;
  } cases[] = {
      {"in order", {{'p', 1, 0}, {'p', 2, 1}, {'t', 0, 2}, {'p', 3, 3}}, {1, 2, 3}, {}, 0, 0, 0},
      {"a loss asked for and repaired, then put back in its place",
       {{'p', 1, 0}, {'p', 2, 1}, {'p', 4, 2}, {'p', 5, 3}, {'t', 0, 4}, {'p', 3, 9}, {'p', 6, 10}},
       {1, 2, 3, 4, 5, 6}, {3}, 1, 0, 0},
      {"reordered before the timer: nothing asked", {{'p', 1, 0}, {'p', 3, 1}, {'p', 2, 2}, {'t', 0, 3}}, {1, 2, 3}, {},
       0, 0, 0},
      {"across the wrap", {{'p', 65534, 0}, {'p', 65535, 1}, {'p', 1, 2}, {'t', 0, 3}, {'p', 0, 6}, {'p', 2, 7}},
       {65534, 65535, 0, 1, 2}, {0}, 1, 0, 0},
      {"a reordered first packet", {{'p', 10, 0}, {'p', 9, 1}, {'p', 11, 2}}, {10, 11}, {}, 0, 0, 1},
      {"duplicates", {{'p', 1, 0}, {'p', 2, 1}, {'p', 2, 2}, {'p', 4, 3}, {'p', 4, 4}, {'p', 3, 5}, {'p', 3, 6}},
       {1, 2, 3, 4}, {}, 0, 0, 3},
      {"asked once a round trip, a few times, then given up; a late one is dropped",
       {{'p', 1, 0}, {'p', 3, 0}, {'t', 0, 0}, {'t', 0, 50}, {'t', 0, 125}, {'t', 0, 200}, {'t', 0, 250},
        {'t', 0, 300}, {'t', 0, 384}, {'t', 0, 385}, {'p', 2, 390}, {'p', 4, 391}},
       {1, 3, 4}, {2, 2, 2}, 0, 1, 1},
      {"a loss longer than anyone asks for passes at once",
       {{'p', 1, 0}, {'p', 1000, 1}, {'t', 0, 2}, {'p', 1001, 3}}, {1, 1000, 1001}, {}, 0, 998, 0},
      {"a stray far off is dropped; two in order are a restart",
       {{'p', 1, 0}, {'p', 2, 1}, {'p', 30000, 2}, {'p', 3, 3}, {'p', 40000, 4}, {'p', 40001, 5}, {'p', 40002, 6}},
       {1, 2, 3, 40001, 40002}, {}, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace r;
    play(r, c.steps);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.nack, c.nack);
    EXPECT_EQ(r.repair.repaired, c.repaired);
    EXPECT_EQ(r.repair.abandoned, c.abandoned);
    EXPECT_EQ(r.repair.discarded, c.discarded);
    EXPECT_LE(r.repair.held(), 1u);
  }
}

// A burst of losses past the budget: the saved-up asks go at once, the rest as packets come (a
// quarter of them), and nothing is asked again before its round trip.
TEST(RtpRepair, BurstPastTheBudget) {
  Trace r;
  std::vector<Step> steps{{'p', 1, 0}, {'p', 201, 1}, {'t', 0, 1}};
  play(r, steps);
  EXPECT_EQ(r.nack.size(), RtpRepair::kAskBurst);
  EXPECT_EQ(r.nack.front(), 2);
  EXPECT_GT(r.repair.refused, 0u);
  // 40 packets more earn 10 asks, for the next missing ones (none asked twice this soon).
  steps.clear();
  for (std::uint16_t s = 202; s < 242; ++s) steps.push_back({'p', s, 2});
  steps.push_back({'t', 0, 3});
  const auto before = r.nack.size();
  play(r, steps);
  ASSERT_EQ(r.nack.size(), before + 10);
  EXPECT_EQ(r.nack[before], 2 + RtpRepair::kAskBurst);
  EXPECT_EQ(r.repair.asked, RtpRepair::kAskBurst + 10);
}

// However much is lost, what is held and tracked stays within its bounds, and everything given
// up leaves in order.
TEST(RtpRepair, HoldsWithinBounds) {
  Trace r;
  std::vector<Step> steps{{'p', 0, 0}};
  for (std::uint16_t s = 2; s < 1400; ++s)
    if (s % 100 != 0) steps.push_back({'p', s, 1});
  play(r, steps);
  EXPECT_LE(r.repair.held(), RtpRepair::kMaxHeld);
  EXPECT_LE(r.repair.missing(), RtpRepair::kMaxMissing);
  ASSERT_FALSE(r.out.empty());
  for (std::size_t i = 1; i < r.out.size(); ++i) ASSERT_LT(r.out[i - 1], r.out[i]);
  // The timer lets the rest go once its gaps have waited.
  play(r, {{'t', 0, 1000}});
  EXPECT_EQ(r.repair.held(), 0u);
  EXPECT_EQ(r.out.back(), 1399);

  // Large packets are held by their bytes too.
  RtpRepair big;
  std::vector<RtpPacket> out;
  const auto t0 = Clock::time_point{} + 1h;
  big.push(packet(0), t0, out);
  for (std::uint16_t s = 2; s < 400; ++s) {
    auto p = packet(s);
    p.payload = ostrivel::codec::Bytes(std::string(8192, 'x'));
    big.push(std::move(p), t0, out);
    ASSERT_LE(big.held() * 8192, RtpRepair::kMaxHeldBytes);
  }
  EXPECT_EQ(out.size(), 399u);  // the one gap given up, the rest in order
  EXPECT_EQ(big.abandoned, 1u);
}

// A repaired packet tells the round trip: asks come sooner, gaps are held shorter.
TEST(RtpRepair, RoundTripFromRepairs) {
  Trace r;
  const auto hold = r.repair.hold_limit();
  std::vector<Step> steps{{'p', 0, 0}};
  for (std::uint16_t i = 1; i <= 40; ++i) {
    const int t = i * 30;
    steps.push_back({'p', static_cast<std::uint16_t>(3 * i), t});
    steps.push_back({'t', 0, t});
    steps.push_back({'p', static_cast<std::uint16_t>(3 * i - 2), t + 2});
    steps.push_back({'p', static_cast<std::uint16_t>(3 * i - 1), t + 2});
  }
  play(r, steps);
  EXPECT_EQ(r.repair.repaired, 80u);
  EXPECT_LT(r.repair.round_trip(), 10ms);
  EXPECT_EQ(r.repair.ask_interval(), RtpRepair::kMinInterval);
  EXPECT_LT(r.repair.hold_limit(), hold);
  EXPECT_EQ(r.out.size(), 121u);
}

// Another source on the section: what the first one left is handed on, the new one starts fresh.
TEST(RtpRepair, NewSourceStartsOver) {
  Trace r;
  play(r, {{'p', 1, 0}, {'p', 3, 1}});
  play(r, {{'p', 500, 2}, {'p', 501, 3}, {'t', 0, 4}}, 0x1234);
  EXPECT_EQ(r.out, (std::vector<std::uint16_t>{1, 3, 500, 501}));
  EXPECT_TRUE(r.nack.empty());
  EXPECT_EQ(r.repair.ssrc(), 0x1234u);
}

}  // namespace
}  // namespace plugin_webrtc::transport
