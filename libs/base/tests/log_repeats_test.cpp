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
