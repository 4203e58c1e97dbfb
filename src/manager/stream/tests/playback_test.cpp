/*
 * Checks playback pacing, frame dropping and the VOD error. The clock and limiter tests move time
 * only by adding to FakeTime, so the expected delays are exact and nothing sleeps. Clock and
 * limiter keep state between calls (a base timestamp, a counting window, a drop level), so the
 * order of the calls within a test matters.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "manager/stream/errors.hpp"
#include "manager/stream/playback_adapter.hpp"

namespace ms = ostrivel::manager::stream;
using ostrivel::codec::Duration;
using namespace std::chrono_literals;

namespace {

struct FakeTime {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
  // The function captures this, so the FakeTime must outlive its users and stay in place; the
  // tests declare it first for that order.
  ms::PlaybackNow fn() {
    return [this] { return t; };
  }
};

std::chrono::milliseconds ms_of(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d.to_chrono()); }

TEST(ManagerPlaybackClock, PacesAgainstTheClock) {
  FakeTime time;
  ms::PlaybackAdapter adapter(time.fn());
  auto clock = adapter.create_playback_clock();
  // The first timestamp becomes the base, so 7 s maps to now. 9 s is then 2000 ms ahead, and after
  // 1900 ms only 100 ms remain.
  EXPECT_EQ(ms_of(clock->wait(Duration::from_secs(7))), 0ms);
  EXPECT_EQ(ms_of(clock->wait(Duration::from_secs(9))), 500ms);  // capped
  time.t += 1900ms;
  EXPECT_EQ(ms_of(clock->wait(Duration::from_secs(9))), 100ms);
  time.t += 200ms;
  EXPECT_EQ(ms_of(clock->wait(Duration::from_secs(9))), 0ms);

  // Pauses do not nest: one resume ends both. While paused, wait gives 100 ms even for a far
  // timestamp.
  clock->pause();
  clock->pause();
  EXPECT_TRUE(clock->is_paused());
  EXPECT_EQ(ms_of(clock->wait(Duration::from_secs(100))), 100ms);
  time.t += 1s;
  // Elapsed time stays at 2100 ms, so 9300 ms, which is 2300 ms past the base, waits 200 ms.
  clock->resume();
  EXPECT_FALSE(clock->is_paused());
  // The paused second does not count as elapsed time.
  EXPECT_EQ(ms_of(clock->wait(Duration::from_millis(9300))), 200ms);
}

TEST(ManagerPlaybackClock, SpeedScalesAndRestartsTheBase) {
  FakeTime time;
  ms::PlaybackClockImpl clock(time.fn());
  clock.set_speed(2.0);
  EXPECT_EQ(ms_of(clock.wait(Duration::from_secs(1))), 0ms);
  // 600 ms of media at double speed take 300 ms.
  EXPECT_EQ(ms_of(clock.wait(Duration::from_millis(1600))), 300ms);
  // Zero and negative speeds are ignored and leave the base alone.
  clock.set_speed(0);
  clock.set_speed(-1);
  EXPECT_EQ(clock.speed(), 2.0);
  EXPECT_EQ(ms_of(clock.wait(Duration::from_millis(1600))), 300ms);  // same base still
  // An accepted speed drops the base even when the value is unchanged.
  clock.set_speed(2);
  EXPECT_EQ(ms_of(clock.wait(Duration::from_secs(50))), 0ms);  // new base
  clock.reset();
  EXPECT_EQ(clock.speed(), 2.0);
  EXPECT_EQ(ms_of(clock.wait(Duration::from_secs(80))), 0ms);
}

TEST(ManagerFrameRateLimiter, DropLevelMovesOneStepPerWindow) {
  FakeTime time;
  ms::FrameRateLimiterImpl lim(25, time.fn());
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(lim.should_drop(false));
  // The level changes only when a call finds the window over, and that call is already judged by
  // the new level.
  time.t += 1s;
  EXPECT_TRUE(lim.should_drop(false));  // 31 counted: above the limit
  EXPECT_EQ(lim.last_rate(), 31u);
  EXPECT_EQ(lim.drop_level(), 1);
  EXPECT_FALSE(lim.should_drop(true));  // keyframes always pass
  for (int i = 0; i < 40; ++i) (void)lim.should_drop(false);
  time.t += 1s;
  (void)lim.should_drop(false);
  EXPECT_EQ(lim.drop_level(), 2);
  time.t += 1s;
  (void)lim.should_drop(false);  // a quiet window
  EXPECT_EQ(lim.drop_level(), 1);
  lim.reset();
  EXPECT_EQ(lim.drop_level(), 0);
  EXPECT_EQ(lim.last_rate(), 0u);
}

TEST(ManagerFrameRateLimiter, NoLimitDropsOnlyAtHighSpeed) {
  FakeTime time;
  ms::FrameRateLimiterImpl lim(0, time.fn());
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(lim.should_drop(false));
  time.t += 1s;
  EXPECT_FALSE(lim.should_drop(false));
  lim.set_speed(8.0);
  EXPECT_TRUE(lim.should_drop(false));
  EXPECT_FALSE(lim.should_drop(true));
  // With no frame limit, dropping depends on speed: 8.0 drops non-keyframes, 4.0 does not.
  lim.set_speed(4.0);
  EXPECT_FALSE(lim.should_drop(false));
}

TEST(ManagerPlaybackAdapter, VodPlayerIsNotAvailable) {
  boost::asio::io_context io;
  ms::PlaybackAdapter adapter;
  std::string text;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto op = adapter.create_vod_player(ostrivel::sdk::PlaybackRequest{});
        auto r = co_await std::move(op);
        // A success would leave text empty and fail the comparison below.
        if (!r.ok()) text = ms::display(r.error());
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(text, "internal error: VOD playback is not yet available; no VodPlayerFactory registered");
}

}  // namespace
