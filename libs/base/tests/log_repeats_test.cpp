#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "base/testing/log_capture.hpp"

namespace {

const ostrivel::Logger log_a{"repeats::a"};
const ostrivel::Logger log_b{"repeats::b"};

TEST(RepeatLog, AFloodOfOneWarningWritesItOnceAndItsCountAtTheEnd) {
  ostrivel::testing::LogCapture cap;
  {
    ostrivel::RepeatLog repeats;
    for (int i = 0; i < 100000; ++i) repeats.warn(log_a, "Failed to parse signal message: {}", i);
    for (int i = 0; i < 3; ++i) repeats.warn(log_a, "WebSocket incoming queue full, dropping message");
    // The same text from another module is a kind of its own.
    repeats.warn(log_b, "WebSocket incoming queue full, dropping message");
    EXPECT_EQ(repeats.counted(), 99999u + 2u);
  }
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "warn repeats::a: Failed to parse signal message: 0");
  EXPECT_EQ(lines[1], "warn repeats::a: WebSocket incoming queue full, dropping message");
  EXPECT_EQ(lines[2], "warn repeats::b: WebSocket incoming queue full, dropping message");
  EXPECT_EQ(lines[3], "warn repeats::a: Failed to parse signal message: ... (repeated 99999 more times)");
  EXPECT_EQ(lines[4], "warn repeats::a: WebSocket incoming queue full, dropping message (repeated 2 more times)");
}

TEST(RepeatLog, TheCountIsWrittenOnceAnIntervalWhileTheWarningsGoOn) {
  ostrivel::testing::LogCapture cap;
  ostrivel::RepeatLog repeats(std::chrono::milliseconds(50));
  repeats.error(log_a, "bad {{frame}} {} of {}", 1, 2);
  repeats.error(log_a, "bad {{frame}} {} of {}", 3, 4);
  EXPECT_EQ(cap.lines().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  repeats.error(log_a, "bad {{frame}} {} of {}", 5, 6);  // the interval is over: the count goes
  ASSERT_EQ(cap.lines().size(), 2u);
  EXPECT_EQ(cap.lines()[1], "error repeats::a: bad {frame} ... of ... (repeated 2 more times)");
  EXPECT_EQ(repeats.counted(), 0u);
  repeats.flush();  // nothing counted since
  EXPECT_EQ(cap.lines().size(), 2u);
}

TEST(RepeatLog, WarningsBelowTheLevelAreNeitherWrittenNorCounted) {
  ostrivel::testing::LogCapture cap;
  const auto was = ostrivel::log_level();
  ostrivel::set_log_level(ostrivel::LogLevel::error);
  {
    ostrivel::RepeatLog repeats;
    for (int i = 0; i < 10; ++i) repeats.warn(log_a, "quiet {}", i);
    EXPECT_EQ(repeats.counted(), 0u);
  }
  ostrivel::set_log_level(was);
  EXPECT_TRUE(cap.lines().empty());
}

}  // namespace

namespace {

// A caller refused again and again is logged once while it keeps calling, again once it has gone
// quiet for the window; another caller or reason has its own line; past the cap new ones are
// counted, not logged, until old entries lapse.
TEST(RepeatLogKeyed, OncePerSourceAndKindBounded) {
  using namespace std::chrono_literals;
  ostrivel::RepeatLog::Keyed log(2, 60s);
  const auto t0 = ostrivel::RepeatLog::Clock::time_point{} + 1000s;
  EXPECT_TRUE(log.first("10.0.0.1", "invalid stream id", t0));
  for (int i = 1; i <= 70; ++i) EXPECT_FALSE(log.first("10.0.0.1", "invalid stream id", t0 + i * 15ms));
  EXPECT_EQ(log.held_back(), 70u);
  EXPECT_TRUE(log.first("10.0.0.1", "publish auth: expired", t0 + 2s));
  EXPECT_FALSE(log.first("10.0.0.2", "invalid stream id", t0 + 3s));  // the cap: counted only
  EXPECT_EQ(log.entries(), 2u);
  // Kept calling: still one line; quiet for the window: a new line.
  EXPECT_FALSE(log.first("10.0.0.1", "invalid stream id", t0 + 50s));
  EXPECT_TRUE(log.first("10.0.0.1", "invalid stream id", t0 + 111s));
  // Lapsed entries make room for new callers.
  EXPECT_TRUE(log.first("10.0.0.2", "invalid stream id", t0 + 200s));
  EXPECT_LE(log.entries(), 2u);
}

// A flood from one source writes a line a window with what came since, however long it goes on;
// another source has its own line at once.
TEST(RepeatLogKeyed, TallyWritesOnceAWindowWithTheCount) {
  using namespace std::chrono_literals;
  ostrivel::RepeatLog::Keyed log(2, 60s);
  const auto t0 = ostrivel::RepeatLog::Clock::time_point{} + 1000s;
  EXPECT_EQ(log.tally("10.0.0.1", "cap", t0), 1u);
  std::uint64_t told = 0;
  int lines = 0;
  for (int i = 1; i <= 5000; ++i) {  // one every 30 ms: 150 s
    const auto n = log.tally("10.0.0.1", "cap", t0 + i * 30ms);
    told += n;
    lines += n != 0;
  }
  EXPECT_EQ(lines, 2);  // at 60 s and 120 s
  EXPECT_EQ(told, 4000u);
  EXPECT_EQ(log.tally("10.0.0.2", "cap", t0 + 150s), 1u);
  EXPECT_EQ(log.tally("10.0.0.3", "cap", t0 + 150s), 0u);  // past the cap: counted only
  EXPECT_EQ(log.tally("10.0.0.1", "cap", t0 + 181s), 1001u);
}

TEST(RepeatLogWindowed, FloodKeepsALineAWindowAndCountsTheRest) {
  using namespace std::chrono_literals;
  ostrivel::RepeatLog::Windowed budget(3, 10s);
  const ostrivel::RepeatLog::Clock::time_point t0{};
  int logged = 0;
  for (int i = 0; i < 1000; ++i) logged += budget.take(t0 + std::chrono::milliseconds(i)).log ? 1 : 0;
  EXPECT_EQ(logged, 3);
  // The next window's first line tells how many were held back; the one after it none.
  auto v = budget.take(t0 + 10s);
  EXPECT_TRUE(v.log);
  EXPECT_EQ(v.held_back, 997u);
  v = budget.take(t0 + 10s + 1ms);
  EXPECT_TRUE(v.log);
  EXPECT_EQ(v.held_back, 0u);
}

// The end of a flood told elsewhere: its count is taken once, and the window starts again, so the
// next line does not follow at once.
TEST(RepeatLogWindowed, HeldBackTakenAtTheEndStartsTheWindowAgain) {
  using namespace std::chrono_literals;
  ostrivel::RepeatLog::Windowed budget(1, 10s);
  const ostrivel::RepeatLog::Clock::time_point t0{};
  EXPECT_TRUE(budget.take(t0).log);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(budget.take(t0 + i * 1s).log);
  EXPECT_EQ(budget.take_held_back(t0 + 12s), 5u);
  EXPECT_EQ(budget.take_held_back(t0 + 12s), 0u);
  EXPECT_FALSE(budget.take(t0 + 15s).log);
  const auto v = budget.take(t0 + 22s);
  EXPECT_TRUE(v.log);
  EXPECT_EQ(v.held_back, 1u);
}

}  // namespace
