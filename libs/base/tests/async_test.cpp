/*
 * Exercises the coroutine helpers: cancellation tokens, racing and timeouts, watched values,
 * wake-ups and abortable tasks. Tests that await something mostly go through run, which drives one
 * coroutine on a fresh io_context under a time limit; the others bring a thread pool or a loop of
 * their own.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

#include "base/async/cancellation.hpp"
#include "base/async/notify.hpp"
#include "base/async/select.hpp"
#include "base/async/spawn.hpp"
#include "base/async/watch.hpp"

namespace ostrivel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename F>
void run(F f) {
  asio::io_context io;
  asio::co_spawn(io, f(), [](std::exception_ptr e) {
    // Rethrowing here carries the exception out of run_for into the test, which then fails instead
    // of passing over it. f lives until run returns, as a lambda coroutine uses its captures
    // through it.
    if (e) std::rethrow_exception(e);
  });
  io.run_for(10s);
}

TEST(Cancellation, ChildrenFollowTheirParent) {
  CancellationToken root;
  auto a = root.child();
  auto b = a.child();
  auto sibling = root.child();
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  // A child made after the cancel starts out cancelled.
  EXPECT_TRUE(a.child().is_cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());

  int calls = 0;
  CancellationToken t;
  auto reg = t.on_cancel([&] { ++calls; });
  {
    // This registration ends with its scope, before the cancel, so the 100 is never added.
    auto gone = t.on_cancel([&] { calls += 100; });
  }
  t.cancel();
  t.cancel();
  EXPECT_EQ(calls, 1);
  // The token is already cancelled, so the callback runs at once and calls goes from 1 to 2.
  auto late = t.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Cancellation, DetachedCallbacksStayRegistered) {
  int calls = 0;
  CancellationToken t;
  {
    auto reg = t.on_cancel([&] { ++calls; });
    reg.detach();
  }
  t.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Cancellation, AwaitingWakesOnCancelFromAnotherThread) {
  CancellationToken t;
  bool woke = false;
  run([&]() -> asio::awaitable<void> {
    // The thread holds a copy of the token; cancelling the copy wakes the wait on the original, so
    // both share one state.
    std::thread other([t] {
      std::this_thread::sleep_for(20ms);
      t.cancel();
    });
    co_await t.cancelled();
    woke = true;
    other.join();
  });
  EXPECT_TRUE(woke);
}

TEST(Select, FirstOfCancelsTheLoserAndIsFair) {
  int first = 0, second = 0;
  run([&]() -> asio::awaitable<void> {
    CancellationToken never;
    auto r = co_await first_of(never.cancelled(), sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    auto t = co_await with_timeout(never.cancelled(), 5ms);
    EXPECT_FALSE(t.has_value());
    CancellationToken done;
    done.cancel();
    // Both ready at once: over many passes each side wins some.
    for (int i = 0; i < 200; ++i) {
      auto x = co_await first_of(done.cancelled(), done.cancelled());
      (x.index() == 0 ? first : second)++;
    }
  });
  // An even split of the 200 passes gives 100 each. The bound of 20 leaves room for chance but
  // fails if one side is always preferred.
  EXPECT_GT(first, 20);
  EXPECT_GT(second, 20);
}

TEST(Watch, VersionsAdvanceOnEverySend) {
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_EQ(rx.borrow(), 0);
  std::vector<int> seen;
  run([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
    tx.send(1);
    auto first = co_await rx.changed();
    EXPECT_TRUE(first);
    seen.push_back(rx.borrow());
    tx.send(2);
    // Two sends of the same value still count as two versions, which makes 3 with the first send.
    // The receiver sees them as one change, so seen gains a single 2.
    tx.send(2);
    auto second = co_await rx.changed();
    EXPECT_TRUE(second);
    seen.push_back(rx.borrow());
    EXPECT_EQ(tx.version(), 3u);
    tx.close();
    auto third = co_await rx.changed();
    EXPECT_FALSE(third);
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Notify, PermitIsKeptAndWaitersWakeAcrossThreads) {
  Notify n;
  std::atomic<int> woke{0};
  n.notify_one();  // before anybody waits
  asio::thread_pool pool(4);
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      if (co_await n.notified()) woke++;
    }, asio::detached);
  }
  // A single notify_all could come before some of the eight coroutines wait, so it is repeated
  // until all have woken, for at most 2000 rounds.
  for (int i = 0; i < 2000 && woke.load() < 8; ++i) {
    n.notify_all();
    std::this_thread::sleep_for(1ms);
  }
  pool.join();
  EXPECT_EQ(woke.load(), 8);
}

asio::awaitable<void> long_sleep(bool* after) {
  co_await sleep_for(10s);
  *after = true;
}

asio::awaitable<void> abort_and_join(JoinHandle h) {
  h.abort();
  co_await h.join();
}

TEST(Spawn, AbortAndJoin) {
  asio::io_context io;
  bool after = false;
  auto h = spawn(io.get_executor(), long_sleep(&after));
  asio::co_spawn(io, abort_and_join(h), asio::detached);
  // The sleep takes 10 s and the loop runs for at most 5 s, so the task can finish in time only
  // through the abort.
  io.run_for(5s);
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(after);  // the sleep ends early on abort, without error
}

}  // namespace
}  // namespace ostrivel::async
