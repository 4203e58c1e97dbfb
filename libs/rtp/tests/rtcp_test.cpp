/*
 * Checks RTCP output byte by byte and the parsing of NACKs against the limit per compound. The
 * nack() and pli() helpers build raw packets, which the cases join into compounds for
 * parse_rtcp(). Most attention goes to the limit: it must cut the numbers at an exact point
 * without hiding the packets that follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "rtp/rtcp.hpp"

namespace ostrivel::rtp {
namespace {

// The length words count 32-bit words minus one: 6 for the 28-byte report and 1 for the 8-byte
// BYE. 90000 appears as 00 01 5F 90 and 1000 as 00 00 03 E8.
TEST(Rtcp, SenderReportAndByeBytes) {
  std::vector<std::uint8_t> out;
  append_sender_report(out, {0x11223344, 0xAABBCCDD01020304ull, 90000, 7, 1000});
  append_bye(out, 0x11223344);
  const std::vector<std::uint8_t> want = {
      0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 0, 1, 0x5F, 0x90,
      0,    0,   0, 7, 0,    0,    0x03, 0xE8, 0x81, 203,  0,    1,    0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(out, want);
}

// NTP counts from 1900, which is 2208988800 seconds before the Unix epoch. The low 32 bits are a
// binary fraction, so half a second is 0x80000000.
TEST(Rtcp, NtpTimeOfTheUnixEpochAndAHalfSecond) {
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(ntp_time(epoch), 2208988800ull << 32);
  EXPECT_EQ(ntp_time(epoch + std::chrono::milliseconds(500)), (2208988800ull << 32) | 0x80000000ull);
}

// A generic NACK (RTPFB, FMT 1) of `fcis` (packet id, bitmask of the 16 after it) for `media`.
std::vector<std::uint8_t> nack(std::uint32_t media, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& fcis) {
  // Two words for the SSRCs plus one per entry; the packet's own first word is not counted.
  const std::size_t words = 2 + fcis.size();
  std::vector<std::uint8_t> p = {0x81, 205, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words),
                                 0, 0, 0, 1};
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(media >> s));
  for (auto [pid, mask] : fcis)
    for (std::uint16_t v : {pid, mask}) {
      p.push_back(static_cast<std::uint8_t>(v >> 8));
      p.push_back(static_cast<std::uint8_t>(v));
    }
  return p;
}

// Length 2 makes 12 bytes, the shortest payload-specific feedback that parse_rtcp() accepts.
std::vector<std::uint8_t> pli(std::uint32_t media) {
  std::vector<std::uint8_t> p = {0x81, 206, 0, 2, 0, 0, 0, 1};
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(media >> s));
  return p;
}

// However many NACKs a compound carries, at most kMaxNackedPerCompound sequence numbers are read
// from it, in order; what follows the NACKs is still read.
TEST(Rtcp, NackedSequenceNumbersAreBoundedPerCompound) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> compound;
    std::vector<std::size_t> per_nack;  // sequence numbers of each NACK entry read
    std::vector<std::uint16_t> first;   // the first entry's first sequence numbers
  };
  // Builds `packets` NACKs of `fcis` entries each and ends with a PLI. Steps of 17 keep the
  // numbers of neighbouring entries apart, as a full mask covers a packet id and the 16 after it.
  auto many = [](std::size_t packets, std::size_t fcis, std::uint16_t mask) {
    std::vector<std::uint8_t> c;
    for (std::size_t i = 0; i < packets; ++i) {
      std::vector<std::pair<std::uint16_t, std::uint16_t>> f;
      for (std::size_t j = 0; j < fcis; ++j) f.emplace_back(static_cast<std::uint16_t>(i * 1000 + j * 17), mask);
      auto p = nack(7, f);
      c.insert(c.end(), p.begin(), p.end());
    }
    auto k = pli(7);
    c.insert(c.end(), k.begin(), k.end());
    return c;
  };
  const std::vector<Case> cases = {
      {"one id and its bitmask", nack(7, {{100, 0b101}}), {3}, {100, 101, 103}},
      {"the numbers wrap", nack(7, {{65535, 0b1}}), {2}, {65535, 0}},
      {"two NACKs of one compound", [] {
         // The full mask in the second NACK yields 1 + 16 = 17 numbers, and each NACK keeps its
         // own entry.
         auto a = nack(7, {{1, 0}}), b = nack(8, {{2, 0xFFFF}});
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(), {1, 17}, {1}},
      {"one NACK past the bound", many(1, 4000, 0xFFFF), {kMaxNackedPerCompound}, {0, 1, 2}},
      {"a compound of many NACKs past the bound (a 60 KB datagram)", many(560, 24, 0xFFFF),
       {24 * 17, kMaxNackedPerCompound - 24 * 17}, {0, 1, 2}},
      {"many small NACKs", many(600, 1, 0), std::vector<std::size_t>(kMaxNackedPerCompound, 1), {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parse_rtcp(c.compound);
    // Once the bound is reached, later NACKs must add no entry at all, not even an empty one.
    ASSERT_EQ(m.nacks.size(), c.per_nack.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < m.nacks.size(); ++i) {
      EXPECT_EQ(m.nacks[i].sequence_numbers.size(), c.per_nack[i]) << i;
      total += m.nacks[i].sequence_numbers.size();
    }
    EXPECT_LE(total, kMaxNackedPerCompound);
    ASSERT_GE(m.nacks[0].sequence_numbers.size(), c.first.size());
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), m.nacks[0].sequence_numbers.begin()));
    // The PLI that ends each compound of many NACKs is still read.
    if (c.compound.size() > 9000) {
      EXPECT_EQ(m.keyframe_requests, std::vector<std::uint32_t>{7});
    }
  }
}

}  // namespace
}  // namespace ostrivel::rtp
