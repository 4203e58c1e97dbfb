/*
 * Checks accept-error pauses and log limiting with scripted errors and made-up times, so neither
 * test opens a socket or sleeps.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "sdk/network/accept_backoff.hpp"

using ostrivel::sdk::network::AcceptBackoff;

using std::chrono::milliseconds;

namespace {
boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }
}  // namespace

TEST(AcceptBackoff, ExhaustionPausesGrowAndResetOthersRetryAtOnce) {
  AcceptBackoff b;
  struct Step {
    int error;  // 0: a success
    long pause_ms;
  };
  // The steps share one AcceptBackoff, so their order matters: the pause doubles across different
  // exhaustion errors from 10 to 640 ms, then stops at 1000 instead of 1280, and the success
  // brings it back to 10.
  const Step steps[] = {{EMFILE, 10}, {EMFILE, 20}, {ENFILE, 40},       {ENOBUFS, 80}, {ENOMEM, 160},
                        {EMFILE, 320}, {EMFILE, 640}, {EMFILE, 1000},   {EMFILE, 1000}, {ECONNABORTED, 0},
                        {0, 0},        {EMFILE, 10},  {ECONNRESET, 0}};
  for (const auto& s : steps) {
    if (s.error == 0) {
      b.on_success();
      continue;
    }
    EXPECT_EQ(b.on_error(sys(s.error)), milliseconds(s.pause_ms)) << s.error;
  }
}

TEST(AcceptBackoff, LogsAtMostOnceASecondWithTheCount) {
  ostrivel::sdk::network::LogLimiter limiter;
  const auto t0 = ostrivel::sdk::network::LogLimiter::clock::time_point{} + std::chrono::hours(1);
  std::uint64_t n = 0;
  ASSERT_TRUE(limiter.should_log(n, t0));
  EXPECT_EQ(n, 1u);
  // Times t0 to t0 + 499 ms all fall within the second, so each call is refused but counted.
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limiter.should_log(n, t0 + milliseconds(i)));
  ASSERT_TRUE(limiter.should_log(n, t0 + milliseconds(1000)));
  // The 500 refused calls plus the one that logs.
  EXPECT_EQ(n, 501u);
}
