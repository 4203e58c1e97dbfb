/*
 * Tests the pool's single writer, which queues write jobs, runs them in order and repeats them
 * while the database is busy. A Locker holds SQLite's write lock from a second connection, jobs
 * are submitted meanwhile, and Outcomes collects what each job's done callback reports. The table
 * is then read back to compare the reports with what was stored. Later tests bound the time a stop
 * may take and cover awaiting a write from coroutines.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "db/async.hpp"
#include "db/pool.hpp"
#include "db/writer.hpp"
#include "test_util.hpp"

using namespace ostrivel::db;
using namespace std::chrono_literals;
using ostrivel::Err;
using ostrivel::Result;

namespace {

// A second connection, as a backup or another program would open, holding the write lock.
class Locker {
 public:
  explicit Locker(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write
    // and block nobody.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Can be called more than once: db_ is cleared, so the destructor does nothing after an explicit
  // release.
  void release() {
    if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  ~Locker() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

// Outcomes of submitted writes, in the order they were reported.
struct Outcomes {
  // Guards done, which the callbacks fill while the test thread is polling.
  std::mutex mu;
  std::vector<std::pair<int, std::string>> done;  // job number, error text ("" when stored)
  std::size_t size() {
    std::lock_guard l(mu);
    return done.size();
  }
  // Polls every 5 ms until n outcomes are in or the limit has passed. It must not hold mu itself,
  // because size() locks it and std::mutex is not recursive.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return size() >= n;
  }
};

class WriterTest : public ::testing::Test {
 protected:
  // Opens the pool with default writer options; a test that needs others calls open again on the
  // same file.
  void SetUp() override { open({}); }

  // The busy time-out is much shorter than the locks below, so every lock outlasts it.
  void open(WriterOptions w, std::chrono::milliseconds busy_timeout = 100ms) {
    PoolOptions o;
    o.max_connections = 2;
    o.busy_timeout = busy_timeout;
    // Short retry pauses keep the tests quick and replace whatever the caller put in these two
    // fields.
    w.retry_first = 10ms;
    w.retry_longest = 50ms;
    o.writer = w;
    // Lets go of the previous pool before the same file is opened again.
    pool_.reset();
    auto p = DbPool::open(dir_.dsn(), o);
    ASSERT_TRUE(p) << p.error().message;
    pool_ = *p;
    ASSERT_TRUE(pool_->run_blocking([](Connection& c) {
      return c.execute_script(
          "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY AUTOINCREMENT, v INTEGER NOT NULL);");
    }));
  }

  // Builds a job that inserts v and records its outcome under the number v. done gets a null
  // pointer on success and the error otherwise. The job keeps a reference to out, so out has to
  // live until the job has been reported.
  WriteJob insert(int v, Outcomes& out) {
    WriteJob j;
    j.what = "t.v=" + std::to_string(v);
    j.run = [v](Connection& c) -> Result<void, DbError> {
      if (auto r = c.execute("INSERT INTO t(v) VALUES (?)", {std::int64_t{v}}); !r) return Err(std::move(r).error());
      return {};
    };
    j.done = [v, &out](const DbError* e) {
      std::lock_guard l(out.mu);
      out.done.emplace_back(v, e ? e->to_string() : std::string());
    };
    return j;
  }

  // Reads the values by ascending id, which is the order in which they were stored. A failed query
  // gives an empty list.
  std::vector<std::int64_t> values() {
    auto rows = pool_->run_blocking([](Connection& c) { return c.query("SELECT v FROM t ORDER BY id"); });
    std::vector<std::int64_t> out;
    if (rows)
      for (auto& r : *rows) out.push_back(as_int(r[0]));
    return out;
  }

  test_support::TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

TEST_F(WriterTest, WritesWaitOutALockLongerThanTheBusyTimeoutAndKeepTheirOrder) {
  Locker lock(dir_.file("test.db"));
  Outcomes out;
  for (int i = 0; i < 20; ++i) pool_->writer().submit(insert(i, out));
  std::this_thread::sleep_for(500ms);  // five busy time-outs
  EXPECT_EQ(out.size(), 0u) << "nothing is given up while the lock is held";
  // The job being retried still counts as queued, so all 20 are there.
  EXPECT_EQ(pool_->writer().queued(), 20u);
  lock.release();
  ASSERT_TRUE(out.wait_for(20, 5s));
  for (auto& [v, e] : out.done) EXPECT_EQ(e, "") << v;
  std::vector<std::int64_t> want;
  for (int i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(values(), want);
}

TEST_F(WriterTest, AWriteThatFailsForAnotherReasonEndsAloneAndTheRestAreStored) {
  Locker lock(dir_.file("test.db"));  // lets the three queue up together
  Outcomes out;
  pool_->writer().submit(insert(1, out));
  WriteJob bad = insert(2, out);
  // Only run is replaced; done still reports this job as number 2.
  bad.run = [](Connection& c) -> Result<void, DbError> {
    if (auto r = c.execute("INSERT INTO t(v) VALUES (NULL)"); !r) return Err(std::move(r).error());
    return {};
  };
  pool_->writer().submit(std::move(bad));
  pool_->writer().submit(insert(3, out));
  std::this_thread::sleep_for(150ms);
  lock.release();
  ASSERT_TRUE(out.wait_for(3, 5s));
  EXPECT_EQ(out.done[0], std::make_pair(1, std::string()));
  EXPECT_EQ(out.done[1].first, 2);
  EXPECT_NE(out.done[1].second.find("NOT NULL"), std::string::npos) << out.done[1].second;
  EXPECT_EQ(out.done[2], std::make_pair(3, std::string()));
  // The failed job leaves no row and does not take its neighbours down, even though all three were
  // waiting together.
  EXPECT_EQ(values(), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(WriterTest, AnAttemptCutShortByABusyDatabaseLeavesNothingBehind) {
  Outcomes out;
  std::atomic<int> runs{0};
  WriteJob j = insert(7, out);
  // The first run inserts its row and then reports SQLITE_BUSY. The writer has to undo that insert
  // before it runs the job again; otherwise two rows with 7 would remain.
  j.run = [&runs](Connection& c) -> Result<void, DbError> {
    if (auto r = c.execute("INSERT INTO t(v) VALUES (7)"); !r) return Err(std::move(r).error());
    // The first attempt meets a busy database after its first statement.
    if (runs++ == 0) return Err(DbError{"error returned from database: (5) database is locked", SQLITE_BUSY});
    return {};
  };
  pool_->writer().submit(std::move(j));
  ASSERT_TRUE(out.wait_for(1, 5s));
  EXPECT_EQ(out.done[0].second, "");
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(values(), (std::vector<std::int64_t>{7}));
}

TEST_F(WriterTest, CloseStoresWhatIsQueued) {
  Outcomes out;
  for (int i = 0; i < 300; ++i) pool_->writer().submit(insert(i, out));
  pool_->writer().close();
  // No waiting is needed: when close() returns, every queued job has been run and reported.
  EXPECT_EQ(out.size(), 300u);
  EXPECT_EQ(values().size(), 300u);
}

TEST_F(WriterTest, CloseUnderALockEndsWithinItsTimeoutAndReportsWhatIsLost) {
  WriterOptions w;
  // The lock is held to the end of the test, so flushing cannot succeed and only this limit ends
  // the close.
  w.flush_timeout = 300ms;
  open(w);
  Locker lock(dir_.file("test.db"));
  Outcomes out;
  for (int i = 0; i < 100; ++i) pool_->writer().submit(insert(i, out));
  const auto t0 = std::chrono::steady_clock::now();
  pool_->close();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2s);
  ASSERT_EQ(out.size(), 100u);
  // Each job that could not be stored is reported with an error; none disappears silently.
  for (auto& [v, e] : out.done) EXPECT_NE(e, "") << v;
  // Refused after the close, and said so.
  pool_->writer().submit(insert(500, out));
  // The size is checked without waiting, so a refused job must be reported before submit returns.
  ASSERT_EQ(out.size(), 101u);
  EXPECT_NE(out.done.back().second, "");
}

// A stop has one deadline, counted from when it began: an attempt waits for the lock no longer
// than the deadline leaves (not a busy time-out more), a write queued after the deadline fails at
// once, and the close that follows adds no time of its own.
TEST_F(WriterTest, AStopEndsAtTheDeadlineItBeganWithWhateverCameSince) {
  WriterOptions w;
  w.flush_timeout = 600ms;
  // The busy time-out of 5 s is far longer than the 600 ms limit, so an attempt that waited it out
  // in full would miss the deadline by seconds.
  open(w, 5s);
  Locker lock(dir_.file("test.db"));
  Outcomes out;
  const auto deadline = pool_->writer().begin_stop();
  EXPECT_EQ(pool_->writer().stop_deadline(), deadline);
  EXPECT_EQ(pool_->writer().begin_stop(), deadline);  // begun once
  pool_->writer().submit(insert(1, out));
  // The second job joins about 200 ms into the stop and gets what is left of the 600 ms, not a
  // fresh period.
  std::this_thread::sleep_for(200ms);
  pool_->writer().submit(insert(2, out));
  ASSERT_TRUE(out.wait_for(2, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - deadline, 300ms);
  pool_->writer().submit(insert(3, out));
  ASSERT_TRUE(out.wait_for(3, 200ms));
  const auto t0 = std::chrono::steady_clock::now();
  pool_->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_EQ(out.size(), 3u);
  for (auto& [v, e] : out.done) EXPECT_NE(e, "") << v;
}

TEST_F(WriterTest, CoroutinesAwaitTheirWriteThroughALockAndWaitForRoomWhenTheQueueIsFull) {
  WriterOptions w;
  // With room for two jobs and five coroutines, the others have to wait for space while the lock
  // is held.
  w.max_queued = 2;
  open(w);
  Locker lock(dir_.file("test.db"));
  boost::asio::io_context io;
  // Sized in advance, since each coroutine keeps a reference to its element and growing the vector
  // would move it.
  std::vector<std::promise<Result<std::int64_t, DbError>>> done(5);
  std::vector<std::future<Result<std::int64_t, DbError>>> futs;
  for (int i = 0; i < 5; ++i) {
    futs.push_back(done[i].get_future());
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine frame. Captures would live in the lambda object, which is gone at the end of the
    // loop pass, before the coroutine runs.
    auto task = [](std::shared_ptr<DbPool> pool, int i,
                   std::promise<Result<std::int64_t, DbError>>& out) -> boost::asio::awaitable<void> {
      auto op = async_write(pool, "t.v", [i](Connection& c) {
        return c.execute("INSERT INTO t(v) VALUES (?)", {std::int64_t{i}});
      });
      auto r = co_await std::move(op);
      out.set_value(std::move(r));
    };
    boost::asio::co_spawn(io, task(pool_, i, done[i]), boost::asio::detached);
  }
  // Nothing spawned above runs until this thread drives the io_context.
  std::thread runner([&] { io.run_for(3s); });
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(pool_->writer().queued(), 2u) << "the queue stays within its bound";
  lock.release();
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
    // execute gives the number of rows changed, here one for each insert.
    EXPECT_EQ(*r, 1);
  }
  // Lets run_for return before its three seconds are up, so join does not wait for them.
  io.stop();
  runner.join();
  EXPECT_EQ(values().size(), 5u);
}

TEST(DescribeWrite, ShowsTheStatementAndItsValuesWithinABound) {
  EXPECT_EQ(describe_write("INSERT INTO t VALUES (?, ?, ?)", {std::int64_t{3}, std::string("a"), Null{}}),
            "INSERT INTO t VALUES (?, ?, ?) [3, 'a', NULL]");
  // A value of 5000 characters must be cut, which keeps error and log text short.
  EXPECT_LE(describe_write("X", {std::string(5000, 'x')}).size(), 1030u);
}

}  // namespace
