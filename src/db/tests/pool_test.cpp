#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "base/async/fault.hpp"
#include "db/async.hpp"
#include "db/pool.hpp"
#include "test_util.hpp"

using namespace ostrivel::db;
using ostrivel::Err;
using ostrivel::Result;

namespace {
PoolOptions small(std::uint32_t max, std::uint32_t min = 0) {
  PoolOptions o;
  o.max_connections = max;
  o.min_connections = min;
  return o;
}
}  // namespace

TEST(Pool, OpensMinimumConnectionsCappedAtMaximum) {
  test_support::TempDir dir;
  auto pool = DbPool::open(dir.dsn(), small(3, 50));
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ((*pool)->size(), 3u);
  EXPECT_EQ((*pool)->options().min_connections, 3u);
}

TEST(Pool, FailsForMissingFileWithoutCreateAndForOtherSchemes) {
  test_support::TempDir dir;
  EXPECT_FALSE(DbPool::open("sqlite:" + dir.file("nope.db"), small(2)));
  EXPECT_FALSE(DbPool::open("sqlite:" + dir.file("no/such/dir/x.db") + "?mode=rwc", small(2)));
  auto r = DbPool::open("mysql://u:pw@127.0.0.1/db", small(2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("mysql"), std::string::npos);
}

TEST(Pool, ForeignKeysAreEnforcedOnEveryConnection) {
  test_support::TempDir dir;
  auto pool = *DbPool::open(dir.dsn(), small(4, 4));
  auto r = pool->run_blocking([](Connection& c) {
    return c.execute_script("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE k(p INTEGER REFERENCES p(id));");
  });
  ASSERT_TRUE(r);
  std::vector<std::thread> ts;
  std::atomic<int> rejected{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto x = pool->run_blocking([](Connection& c) { return c.execute("INSERT INTO k(p) VALUES (42)"); });
      if (!x) ++rejected;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(rejected.load(), 8);
}

TEST(Pool, ConcurrentWritersAllSucceedAndStayWithinLimit) {
  test_support::TempDir dir;
  auto pool = *DbPool::open(dir.dsn(), small(4));
  ASSERT_TRUE(pool->run_blocking([](Connection& c) { return c.execute_script("CREATE TABLE t(v INTEGER);"); }));
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = pool->run_blocking([&](Connection& c) {
          int now = ++inside;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          auto x = c.execute("INSERT INTO t(v) VALUES (?1)", {std::int64_t{t * 100 + i}});
          --inside;
          return x;
        });
        EXPECT_TRUE(r) << r.error().message;
      }
    });
  }
  for (auto& th : ts) th.join();
  auto n = pool->run_blocking([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM t"); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 200);
  EXPECT_LE(peak.load(), 4);
  EXPECT_LE(pool->size(), 4u);
}

TEST(Pool, AsyncRunResumesOnCallerExecutor) {
  test_support::TempDir dir;
  auto pool = *DbPool::open(dir.dsn(), small(2));
  boost::asio::io_context io;
  std::thread::id io_thread;
  auto task = [&]() -> boost::asio::awaitable<std::int64_t> {
    io_thread = std::this_thread::get_id();
    std::int64_t sum = 0;
    for (int i = 1; i <= 5; ++i) {
      auto op = async_run(pool, [i](Connection& c) { return c.query_int("SELECT ?1 * 2", {std::int64_t{i}}); });
      auto r = co_await std::move(op);
      EXPECT_EQ(std::this_thread::get_id(), io_thread);
      if (r) sum += *r;
    }
    co_return sum;
  };
  auto fut = boost::asio::co_spawn(io, task(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), 30);
}

TEST(Pool, ClosedPoolFailsWork) {
  test_support::TempDir dir;
  auto pool = *DbPool::open(dir.dsn(), small(1));
  pool->close();
  auto r = pool->run_blocking([](Connection& c) { return c.query_int("SELECT 1"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("closed"), std::string::npos);
}

TEST(Pool, IdleConnectionsAboveMinimumAreClosed) {
  test_support::TempDir dir;
  PoolOptions o = small(3, 1);
  o.idle_timeout = std::chrono::milliseconds(20);
  auto pool = *DbPool::open(dir.dsn(), o);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      (void)pool->run_blocking([](Connection& c) { return c.execute_script("SELECT 1;"); });
    });
  for (auto& t : ts) t.join();
  // Generous bound: the extra workers leave after their short idle time.
  for (int i = 0; i < 500 && pool->size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, EveryConnectionUsesTheJournalModeTheDsnSets) {
  test_support::TempDir dir;
  auto pool = DbPool::open("sqlite:" + dir.file("j.db") + "?mode=rwc&journal_mode=wal", small(2, 2));
  ASSERT_TRUE(pool) << pool.error().message;
  auto mode = (*pool)->run_blocking([](Connection& c) { return c.query("PRAGMA journal_mode"); });
  ASSERT_TRUE(mode);
  EXPECT_EQ(as_text((*mode)[0][0]), "wal");
  auto plain = *DbPool::open(dir.dsn("d.db"), small(1, 1));
  auto dflt = plain->run_blocking([](Connection& c) { return c.query("PRAGMA journal_mode"); });
  ASSERT_TRUE(dflt);
  EXPECT_EQ(as_text((*dflt)[0][0]), "delete");
}

namespace {
std::atomic<int> g_quiet_calls{0};
std::atomic<std::thread::id> g_quiet_thread{};
void note_quiet() noexcept {
  g_quiet_thread = std::this_thread::get_id();
  ++g_quiet_calls;
}
}  // namespace

// A worker kept for the next job hands back what its thread cached for the last one once it has
// had nothing to do for a second: the idle hook runs on the worker's own thread, once per spell.
TEST(Pool, AWorkerWithNothingToDoForASecondCallsTheIdleHookOnItsThread) {
  test_support::TempDir dir;
  g_quiet_calls = 0;
  ostrivel::async::set_loop_idle_hook(&note_quiet);
  auto pool = *DbPool::open(dir.dsn(), small(1, 1));
  for (int round = 1; round <= 2; ++round) {
    std::thread::id worker;
    auto r = pool->run_blocking([&](Connection& c) {
      worker = std::this_thread::get_id();
      return c.query_int("SELECT 1");
    });
    ASSERT_TRUE(r) << r.error().message;
    for (int i = 0; i < 300 && g_quiet_calls < round; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_quiet_calls.load(), round);
    EXPECT_EQ(g_quiet_thread.load(), worker);
    // Still quiet: no second call in the same spell.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(g_quiet_calls.load(), round);
  }
  pool->close();
  ostrivel::async::set_loop_idle_hook(nullptr);
}
