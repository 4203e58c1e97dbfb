/*
 * Puts the stream manager under real threads. The first test mixes random publish, subscribe, drop
 * and dispose steps with maintenance, then stops the threads, moves the clock and checks that
 * nothing survives. The second starts subscribers before their publisher exists and checks that
 * each attaches. Both judge only totals after the threads are done, because the interleaving
 * differs from run to run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "test_support.hpp"

using namespace mtest;

namespace {

// Many publish/subscribe/unpublish cycles on a few paths from several threads. Only the end state
// is checked: nothing left in the registry, no subscriber handle or publisher alive.
TEST(ManagerStress, ConcurrentCyclesLeaveNothingBehind) {
  // The handle counter is shared beyond this test, so the end is compared with this starting value
  // instead of zero.
  const auto baseline = ms::pa::live_subscriber_handles().load();
  auto cfg = config(30s, 0s);
  cfg.delay_close_time = 1s;
  Env env(cfg);
  const std::vector<std::string> paths = {"s/a", "s/b", "s/c"};
  std::mutex seen_mu;
  // Weak pointers, so that watching the publishers does not keep them alive. The workers share the
  // list, so pushes need seen_mu.
  std::vector<std::weak_ptr<sdk::RwLockable<sdk::PublisherHandle>>> seen;
  std::atomic<bool> stop{false};

  auto worker = [&](unsigned seed) {
    // Each worker has its own fixed seed, so its random numbers repeat between runs even though
    // the interleaving does not.
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, sdk::SharedPublisherHandle>> pubs;
    std::vector<std::pair<std::string, std::shared_ptr<sdk::SubscriberHandle>>> subs;
    std::uint64_t ts = 0;
    while (!stop.load()) {
      const auto& path = paths[rng() % paths.size()];
      switch (rng() % 8) {
        case 0: {
          // Null is normal here, as the manager can refuse a publish.
          if (auto h = env.publish(path)) {
            h->write()->add_video_track();
            write_idr(h, ts += 40, "x");
            {
              std::lock_guard lk(seen_mu);
              // Must come before the move into pubs, which empties h.
              seen.push_back(h);
            }
            pubs.emplace_back(path, std::move(h));
          }
          break;
        }
        case 1:
        case 2: {
          if (auto s = env.subscribe(path)) {
            (void)s->read_video();
            subs.emplace_back(path, std::move(s));
          }
          break;
        }
        case 3:
          if (!subs.empty()) {
            // s refers into the vector, so the entry may be popped only after unsubscribe has used
            // it.
            auto& [p, s] = subs.back();
            env.mgr->unsubscribe(p, *s);
            subs.pop_back();
          }
          break;
        case 4:
          // The manager has to notice a subscriber that vanished without saying so.
          if (!subs.empty()) subs.erase(subs.begin());  // dropped without unsubscribe
          break;
        case 5:
          if (!pubs.empty()) {
            (void)env.mgr->unpublish(pubs.back().first);
            pubs.pop_back();
          }
          break;
        case 6:
          for (auto& [p, h] : pubs) write_idr(h, ts += 40, "y");
          break;
        case 7:
          // About one step in 128: one in 8 picks this case, and one in 16 of those disposes. More
          // would leave few streams living long enough to be used.
          if (rng() % 16 == 0) (void)env.mgr->force_dispose(path);
          break;
      }
    }
    // Publishers left in pubs get no unpublish; their handles are just dropped when the worker
    // returns.
    for (auto& [p, s] : subs) env.mgr->unsubscribe(p, *s);
  };

  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back(worker, 1234u + i);
  std::thread maintenance([&] {
    while (!stop.load()) {
      env.mgr->run_maintenance();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop.store(true);
  for (auto& t : threads) t.join();
  maintenance.join();

  // Safe from new streams only after the joins, since a running worker could publish the path
  // again.
  for (const auto& p : paths) (void)env.mgr->force_dispose(p);
  // Nothing else in this test advances the clock. An hour exceeds the configured close, delay and
  // idle times, so the next maintenance pass can finish whatever was waiting on them.
  env.clock->advance(3600s);
  env.mgr->run_maintenance();

  EXPECT_EQ(env.mgr->stream_count(), 0u);
  EXPECT_EQ(env.mgr->waiting_publisher_count(), 0u);
  EXPECT_EQ(env.mgr->waiting_subscriber_count(), 0u);
  EXPECT_EQ(ms::pa::live_subscriber_handles().load(), baseline);
  std::size_t alive = 0;
  for (auto& w : seen) alive += w.expired() ? 0 : 1;
  EXPECT_EQ(alive, 0u);
  const auto st = env.mgr->stats();
  EXPECT_EQ(st.stream_count, 0u);
  EXPECT_GE(st.published_total, st.disposed_total);
}

}  // namespace

namespace {

// Subscribes that wait for a path race with its publish on a multi-threaded runtime: every one of
// them must end attached (a lost wake-up would end in "operation timeout").
TEST(ManagerStress, WaitingSubscribesRacingAPublishAreAllWoken) {
  auto cfg = config(30s, 0s);
  // Shorter than the 25 s deadline below, so a missed wake-up is counted as failed before the test
  // gives up.
  cfg.subscriber_wait_timeout = 20s;
  boost::asio::io_context io;
  // Keeps the runner threads inside io.run() while no coroutine is queued yet.
  auto guard = boost::asio::make_work_guard(io);
  auto mgr = ms::StreamManager::create(cfg, io.get_executor(), std::make_shared<ms::ManualClock>(), false);
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });

  constexpr int kRounds = 10;
  constexpr int kWaiters = 6;
  std::atomic<int> ok{0}, failed{0}, done{0};
  // Holds the publishers until the end, so a stream does not lose its publisher while waiters are
  // still attaching.
  std::vector<sdk::SharedPublisherHandle> publishers;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = "race/" + std::to_string(round);
    for (int i = 0; i < kWaiters; ++i) {
      boost::asio::co_spawn(
          io,
          [mgr, path, &ok, &failed, &done]() -> boost::asio::awaitable<void> {
            // The lambda owns copies of mgr and path, since path ends with its round; the counters
            // are references and outlive the runners.
            sdk::SubscribeOptions o;
            auto op = mgr->subscribe_async(path, o);
            auto r = co_await std::move(op);
            (r.ok() ? ok : failed).fetch_add(1);
            // Raised last, so once done reaches 60 the ok and failed counts are final.
            done.fetch_add(1);
          },
          boost::asio::detached);
    }
    auto r = mgr->publish(path);
    ASSERT_TRUE(r.ok());
    publishers.push_back(r.value());
  }
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  while (done.load() < kRounds * kWaiters && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  guard.reset();
  // Drops any waits still open at the deadline, so the joins cannot hang on them.
  io.stop();
  for (auto& t : runners) t.join();
  EXPECT_EQ(ok.load(), kRounds * kWaiters);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(mgr->waiting_subscriber_count(), 0u);
}

}  // namespace
