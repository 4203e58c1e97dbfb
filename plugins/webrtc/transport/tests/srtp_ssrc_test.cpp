#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "transport/srtp.hpp"
#include "transport/ssrc_filter.hpp"

namespace plugin_webrtc::transport {
namespace {

using Clock = std::chrono::steady_clock;
using V = SsrcFilter::Verdict;
using namespace std::chrono_literals;

const std::string kKeys = [] {
  std::string k;
  for (int i = 0; i < 30; ++i) k.push_back(static_cast<char>(i * 53 + 7));
  return k;
}();

std::string rtp(std::uint16_t seq, std::uint32_t ssrc, std::uint8_t pt = 96) {
  std::string p = {'\x80', static_cast<char>(pt), static_cast<char>(seq >> 8), static_cast<char>(seq & 0xff), 0, 0, 0, 1};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(ssrc >> (8 * i)));
  p.append(100, '\x5a');
  return p;
}

// A receiver report of `ssrc` with `blocks` report blocks about SSRCs made up from `first`.
std::string receiver_report(std::uint32_t ssrc, int blocks = 0, std::uint32_t first = 0) {
  const int words = 1 + 6 * blocks;
  std::string p = {static_cast<char>(0x80 | blocks), '\xc9', static_cast<char>(words >> 8), static_cast<char>(words)};
  auto put = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(ssrc);
  for (int b = 0; b < blocks; ++b) {
    put(first + static_cast<std::uint32_t>(b));
    for (int i = 0; i < 5; ++i) put(0);
  }
  return p;
}

std::unique_ptr<SrtpSession> outbound() {
  auto o = SrtpSession::create(SrtpProfile::Aes128CmSha1_80, kKeys, SrtpSession::Direction::Outbound);
  EXPECT_TRUE(o);
  return o ? std::move(*o) : nullptr;
}

// The peer's side seals every packet under its key, so that only the SSRC can keep it out.
// Made-up SSRCs are sealed by a sender that is renewed now and then: a sender keeps the state of
// every SSRC it sealed for, which is the peer's cost, not the session's under test.
struct Pair {
  std::unique_ptr<SrtpSession> out = outbound(), made_up = outbound(), in;
  std::size_t made_up_uses = 0;
  Pair() {
    auto i = SrtpSession::create(SrtpProfile::Aes128CmSha1_80, kKeys, SrtpSession::Direction::Inbound);
    EXPECT_TRUE(i);
    in = std::move(*i);
  }
  SrtpSession& sender(bool known) {
    if (known) return *out;
    if (++made_up_uses % 256 == 0) made_up = outbound();
    return *made_up;
  }
  bool send_rtp(std::uint16_t seq, std::uint32_t ssrc, Clock::time_point now, bool known = true) {
    auto p = rtp(seq, ssrc);
    EXPECT_TRUE(sender(known).protect_rtp(p));
    return static_cast<bool>(in->unprotect_rtp(p, now));
  }
  bool send_rtcp(std::string p, Clock::time_point now, bool known = true) {
    EXPECT_TRUE(sender(known).protect_rtcp(p));
    return static_cast<bool>(in->unprotect_rtcp(p, now));
  }
};

SsrcPlan publisher(std::vector<std::uint32_t> video_named, std::vector<std::uint32_t> audio_named = {}) {
  SsrcPlan p;
  p.sections.push_back({96, true, std::move(video_named)});
  p.sections.push_back({111, true, std::move(audio_named)});
  return p;
}

SsrcPlan viewer(std::vector<std::uint32_t> named) {
  SsrcPlan p;
  p.sections.push_back({96, false, std::move(named)});
  p.sections.push_back({111, false, {}});
  return p;
}

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What each kind of section lets through, before the library: a row per sender and packet.
TEST(SsrcFilter, TakesOnlyWhatTheSessionKnows) {
  const auto t0 = Clock::now();
  struct Step {
    const char* what;
    bool rtcp;
    std::uint32_t ssrc;
    std::uint8_t pt;
    V want;
    bool passes;  // the library took it
  };
  struct Case {
    const char* name;
    SsrcPlan plan;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"named publisher",
       publisher({1000, 1001}),
       {{"named stream", false, 1000, 96, V::Known, true},
        {"its repair stream of the group", false, 1001, 97, V::Known, true},
        {"switched to another SSRC", false, 1002, 96, V::Unknown, false},
        {"audio section names none: learnt", false, 5000, 111, V::Learn, true},
        {"then known", false, 5000, 111, V::Known, true},
        {"video SSRC named nowhere, on the audio type", false, 1003, 111, V::Learn, false},
        {"a payload type no section takes", false, 7000, 127, V::Unknown, false},
        {"reports of the named stream", true, 1000, 0, V::Known, true},
        {"a reporter named nowhere is learnt", true, 9, 0, V::Learn, true},
        {"then known", true, 9, 0, V::Known, true}}},
      {"publisher naming none",
       publisher({}, {}),
       {{"first", false, 1, 96, V::Learn, true},
        {"second", false, 2, 96, V::Learn, true},
        {"failed its tag: no place taken", false, 3, 96, V::Learn, false},
        {"third", false, 4, 96, V::Learn, true},
        {"fourth", false, 5, 96, V::Learn, true},
        {"fifth: the places are full", false, 6, 96, V::Unknown, false},
        {"the first goes on", false, 1, 96, V::Known, true},
        {"its reports", true, 1, 0, V::Known, true}}},
      {"viewer",
       viewer({42}),
       {{"RTP of its named SSRC: nothing is received here", false, 42, 96, V::Unknown, false},
        {"RTP of another", false, 43, 96, V::Unknown, false},
        {"reports of its named SSRC", true, 42, 0, V::Known, true},
        {"a receive-only browser's reporter", true, 1, 0, V::Learn, true}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SsrcFilter f(c.plan);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(s.rtcp ? f.rtcp(s.ssrc, t0) : f.rtp(s.ssrc, s.pt, t0), s.want);
      if (s.passes) {
        EXPECT_FALSE(s.rtcp ? f.passed_rtcp(s.ssrc, t0) : f.passed_rtp(s.ssrc, s.pt, t0));
      }
    }
  }
  // Reporters are bounded too.
  SsrcFilter f(viewer({}));
  for (std::uint32_t s = 100; s < 100 + SsrcFilter::kReporters; ++s) {
    ASSERT_EQ(f.rtcp(s, t0), V::Learn);
    f.passed_rtcp(s, t0);
  }
  EXPECT_EQ(f.rtcp(1, t0), V::Unknown);
  EXPECT_EQ(f.learned(), SsrcFilter::kReporters);
}

// A learnt SSRC silent for kGone gives its place to a newcomer, and is not taken again.
TEST(SsrcFilter, AGoneSsrcGivesWayAndStaysGone) {
  const auto t0 = Clock::now();
  SsrcFilter f(publisher({}));
  for (std::uint32_t s = 1; s <= SsrcFilter::kLearnedPerSection; ++s) f.passed_rtp(s, 96, t0);
  const auto later = t0 + SsrcFilter::kGone - 1ms;
  for (std::uint32_t s = 2; s <= SsrcFilter::kLearnedPerSection; ++s) f.passed_rtp(s, 96, later);
  EXPECT_EQ(f.rtp(77, 96, later), V::Unknown) << "a place was given before its holder was gone";
  const auto gone = t0 + SsrcFilter::kGone;
  ASSERT_EQ(f.rtp(77, 96, gone), V::Learn);
  EXPECT_EQ(f.passed_rtp(77, 96, gone), std::optional<std::uint32_t>(1));
  EXPECT_EQ(f.rtp(77, 96, gone), V::Known);
  EXPECT_EQ(f.rtp(1, 96, gone + 1h), V::Unknown) << "a given-up SSRC came back";
  EXPECT_EQ(f.learned(), SsrcFilter::kLearnedPerSection);
}

// However many are given up, none comes back: past kGivenUp the learnt SSRCs keep their places.
TEST(SsrcFilter, GivenUpSsrcsStayGonePastTheBound) {
  auto now = Clock::now();
  SsrcFilter f(publisher({}));
  std::vector<std::uint32_t> given_up;
  for (std::uint32_t s = 1; s <= SsrcFilter::kGivenUp + SsrcFilter::kLearnedPerSection + 10; ++s) {
    now += SsrcFilter::kGone;
    if (f.rtp(s, 96, now) != V::Learn) continue;
    if (auto gone = f.passed_rtp(s, 96, now)) given_up.push_back(*gone);
  }
  ASSERT_EQ(given_up.size(), SsrcFilter::kGivenUp);
  for (auto s : given_up) EXPECT_EQ(f.rtp(s, 96, now + 1h), V::Unknown) << s;
  EXPECT_EQ(f.rtp(100000, 96, now + 1h), V::Unknown) << "a place was given up past the bound";
  EXPECT_EQ(f.learned(), SsrcFilter::kLearnedPerSection);
}

// The flood seen from a real publisher: valid SRTP, each packet from a new SSRC, while the
// named stream goes on. libsrtp keeps a stream only for the named one, memory stays flat, and
// the last packets cost what the first did.
TEST(SrtpSession, AHundredThousandSsrcsCostNothingKept) {
  constexpr std::uint32_t kFlood = 100000;
  struct Case {
    const char* name;
    SsrcPlan plan;
    std::size_t most_streams;  // libsrtp streams the session may hold at any time
  };
  std::vector<Case> cases = {
      {"named", publisher({7}), 1},
      {"naming none", publisher({}), SsrcFilter::kLearnedPerSection},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.in->expect(c.plan);
    auto now = Clock::now();
    ASSERT_TRUE(p.send_rtp(0, 7, now));
    const std::size_t rss_before = rss_bytes();
    std::vector<double> chunk_ms;
    auto chunk_start = Clock::now();
    std::uint32_t passed = 0;
    for (std::uint32_t i = 0; i < kFlood; ++i) {
      // 25 µs apart, 2.5 s in all: learnt places free up as their holders fall silent.
      now += 25us;
      if (p.send_rtp(static_cast<std::uint16_t>(i), 0x10000000u + i, now, false)) ++passed;
      if (i % 64 == 0) {
        ASSERT_TRUE(p.send_rtp(static_cast<std::uint16_t>(1 + i / 64), 7, now)) << i;
      }
      if ((i + 1) % 10000 == 0) {
        const auto t = Clock::now();
        chunk_ms.push_back(std::chrono::duration<double, std::milli>(t - chunk_start).count());
        chunk_start = t;
      }
    }
    const std::size_t rss_after = rss_bytes();
    std::size_t held = p.in->holds_stream(7) ? 1 : 0;
    for (std::uint32_t i = 0; i < kFlood; ++i) held += p.in->holds_stream(0x10000000u + i) ? 1 : 0;
    EXPECT_LE(held, c.most_streams);
    EXPECT_TRUE(p.in->holds_stream(7));
    EXPECT_LE(passed, SsrcFilter::kLearnedPerSection);
    EXPECT_GE(p.in->unknown_dropped(), kFlood - SsrcFilter::kLearnedPerSection);
    // libsrtp's list grew by a stream of about a kilobyte per SSRC before: 100 MB or more. Under
    // AddressSanitizer freed memory waits in its quarantine, so the resident size says nothing.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rss_after > rss_before ? rss_after - rss_before : 0, 8u << 20);
#else
    (void)rss_before, (void)rss_after;
#endif
    // Linear: the last ten thousand cost about what the first did (no search grows with them).
    ASSERT_EQ(chunk_ms.size(), 10u);
    EXPECT_LT(chunk_ms.back(), chunk_ms.front() * 3 + 5) << "first " << chunk_ms.front() << " ms, last " << chunk_ms.back() << " ms";
  }
}

// Learnt places turn over as their holders fall silent, for as long as a flood goes on: the
// streams libsrtp made for those gone are removed, so it holds at most the learnt ones.
TEST(SrtpSession, StreamsOfGoneSsrcsAreRemoved) {
  Pair p;
  p.in->expect(publisher({}));
  auto now = Clock::now();
  std::vector<std::uint32_t> taken;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // One new SSRC every 2 s: each finds the oldest place silent for kGone from the third on.
    now += 2s;
    if (p.send_rtp(0, 500 + i, now, false)) taken.push_back(500 + i);
  }
  EXPECT_GT(taken.size(), SsrcFilter::kLearnedPerSection * 2) << "no place ever freed";
  std::size_t held = 0;
  for (auto s : taken) held += p.in->holds_stream(s) ? 1 : 0;
  EXPECT_LE(held, SsrcFilter::kLearnedPerSection);
  EXPECT_EQ(p.in->learned(), SsrcFilter::kLearnedPerSection);
  EXPECT_TRUE(p.in->holds_stream(taken.back()));
  EXPECT_FALSE(p.in->holds_stream(taken.front()));
  // A given-up SSRC is refused, replayed or not.
  EXPECT_FALSE(p.send_rtp(1, taken.front(), now, false));
}

// SRTCP from a hundred thousand senders, and reports about a hundred thousand made-up SSRCs
// from a known one: what is kept stays the learnt reporters.
TEST(SrtpSession, RtcpOfUnknownSendersIsDroppedBeforeItIsOpened) {
  Pair p;
  p.in->expect(viewer({42}));
  auto now = Clock::now();
  ASSERT_TRUE(p.send_rtcp(receiver_report(42), now));
  std::uint32_t passed = 0;
  for (std::uint32_t i = 0; i < 100000; ++i) {
    now += 25us;
    if (p.send_rtcp(receiver_report(0x20000000u + i), now, false)) ++passed;
  }
  EXPECT_LE(passed, SsrcFilter::kReporters);
  EXPECT_LE(p.in->learned(), SsrcFilter::kReporters);
  for (std::uint32_t i = 0; i < 4000; ++i) ASSERT_TRUE(p.send_rtcp(receiver_report(42, 31, i * 31), now)) << i;
  EXPECT_LE(p.in->learned(), SsrcFilter::kReporters);
  EXPECT_TRUE(p.send_rtcp(receiver_report(42), now)) << "the named reporter lost its place";
}

}  // namespace
}  // namespace plugin_webrtc::transport
