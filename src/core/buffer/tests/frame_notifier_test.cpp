/*
 * Checks when a wait on a FrameNotifier ends and with what result. Each receiver comes from
 * subscribe(), and its changed() is awaited in a coroutine on an io_context local to the test,
 * giving true for a new value and false when the sender or the receiver goes away first. Where a
 * test must act on a wait already under way, io.poll() first runs the coroutine up to its
 * suspension, and io.run() then carries it to its end. A wait that is never ended therefore shows
 * as a test that hangs in run().
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include "core/buffer/frame_notifier.hpp"

namespace ostrivel::core::buffer {
namespace {

namespace asio = boost::asio;

TEST(FrameNotifier, SendBeforeWaitIsNotLost) {
  FrameNotifier tx;
  auto rx = tx.subscribe();
  tx.send(7);
  asio::io_context io;
  std::optional<bool> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.changed(); }, asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  EXPECT_EQ(rx.value(), 7u);
  // The finished wait has marked 7 as seen, so it no longer counts as a change.
  EXPECT_FALSE(rx.has_changed());
}

TEST(FrameNotifier, SendFromAnotherThreadWakesEveryWaiter) {
  FrameNotifier tx;
  asio::io_context io;
  std::atomic<int> woken{0};
  constexpr int kWaiters = 8;
  std::vector<FrameReceiver> rxs;
  for (int i = 0; i < kWaiters; ++i) rxs.push_back(tx.subscribe());
  // The coroutines keep pointers into rxs, so the vector is filled before the first one starts; a
  // later push_back could move the receivers.
  for (auto& rx : rxs) {
    asio::co_spawn(
        io,
        [&woken, r = &rx]() -> asio::awaitable<void> {
          if (co_await r->changed()) woken.fetch_add(1);
        },
        asio::detached);
  }
  std::thread sender([&] {
    // Waiters may or may not be registered yet; either way none is lost.
    tx.send(1);
  });
  io.run();
  sender.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(FrameNotifier, ClosingWakesWaitersWithFalse) {
  auto tx = std::make_unique<FrameNotifier>();
  auto rx = tx->subscribe();
  asio::io_context io;
  std::optional<bool> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.changed(); }, asio::detached);
  io.poll();
  EXPECT_FALSE(got.has_value());
  tx.reset();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(rx.closed());
}

TEST(FrameNotifier, CancelledWaitIsWithdrawn) {
  using namespace asio::experimental::awaitable_operators;
  FrameNotifier tx;
  auto rx = tx.subscribe();
  asio::io_context io;
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::steady_clock::duration::zero());
        // Nothing is sent, so the timer, due at once, ends the race; the operator then cancels
        // changed() and waits for it to finish. Index 1 is the timer's side.
        auto r = co_await (rx.changed() || t.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
      },
      asio::detached);
  io.run();  // returns only if the cancelled wait released its hold on the context
  EXPECT_TRUE(timer_won);
  tx.send(1);  // nobody waits any more
  // The withdrawn wait consumed nothing, so the value still counts as unseen.
  EXPECT_TRUE(rx.has_changed());
}

TEST(FrameNotifier, DestroyingAWaitingReceiverEndsItsWait) {
  FrameNotifier tx;
  auto rx = std::make_unique<FrameReceiver>(tx.subscribe());
  asio::io_context io;
  std::optional<bool> got;
  asio::co_spawn(io, [&, r = rx.get()]() -> asio::awaitable<void> { got = co_await r->changed(); }, asio::detached);
  io.poll();
  ASSERT_FALSE(got.has_value());
  rx.reset();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  tx.send(1);  // nothing left to wake
}

TEST(FrameNotifier, CountsReceivers) {
  FrameNotifier tx;
  EXPECT_EQ(tx.receiver_count(), 0u);
  {
    auto a = tx.subscribe();
    // A copy is a receiver of its own and is counted beside the one it came from.
    auto b = a;
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
}

}  // namespace
}  // namespace ostrivel::core::buffer
