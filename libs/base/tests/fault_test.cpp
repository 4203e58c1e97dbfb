/*
 * Checks that exceptions escaping from coroutines and loop handlers are logged under a task name
 * while the rest of the work goes on. The tests throw on purpose, run the loop, then look at the
 * captured log and, in two of them, at the calls recorded by a fault hook. One test covers the
 * idle hook and depends on real time. The hooks are process-wide, so each test that sets one
 * clears it again.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/fault.hpp"
#include "base/async/spawn.hpp"
#include "base/testing/log_capture.hpp"

using namespace ostrivel;

namespace {

struct HookCalls {
  std::atomic<int> count{0};
  std::string file;
};

// Installs a hook that records its calls, and removes it afterwards.
struct RecordingHook {
  HookCalls calls;
  RecordingHook() {
    // The hook keeps a pointer to this object, so the object must stay in place until the
    // destructor has cleared the hook.
    async::set_fault_hook([this](std::exception_ptr, const std::source_location& where) {
      calls.file = where.file_name();
      ++calls.count;
    });
  }
  ~RecordingHook() { async::set_fault_hook(nullptr); }
};

boost::asio::awaitable<void> throws(const char* what) {
  throw std::runtime_error(what);
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // call itself, before anything was spawned.
  co_return;
}

boost::asio::awaitable<void> wait_on(boost::asio::steady_timer& timer) {
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

TEST(Fault, SpawnedCoroutineFaultIsReportedUnderItsTaskName) {
  ostrivel::testing::LogCapture cap;
  RecordingHook hook;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, throws("kaput"), async::report_faults("RTMP:127.0.0.1:5000"));
  bool after = false;
  boost::asio::post(io, [&] { after = true; });
  io.run();
  EXPECT_TRUE(after);
  EXPECT_EQ(hook.calls.count, 1);
  // The reported place is in this file, where the task was started with report_faults.
  EXPECT_NE(hook.calls.file.find("fault_test.cpp"), std::string::npos) << hook.calls.file;
  EXPECT_TRUE(cap.contains("error ostrivel::task: Task RTMP:127.0.0.1:5000 panicked: kaput"));
}

TEST(Fault, LoopKeepsServingAfterAThrowingHandler) {
  ostrivel::testing::LogCapture cap;
  RecordingHook hook;
  boost::asio::io_context io;
  int served = 0;
  // An int is not a std::exception and has no message, so the log falls back to a fixed text.
  // Handlers run in the order posted, so each throw is followed by one that must still be served.
  boost::asio::post(io, [] { throw 42; });
  boost::asio::post(io, [&] { ++served; });
  boost::asio::post(io, [] { throw std::logic_error("second"); });
  boost::asio::post(io, [&] { ++served; });
  async::run_reporting_faults(io, "HTTP loop 0");
  EXPECT_EQ(served, 2);
  EXPECT_EQ(hook.calls.count, 2);
  EXPECT_TRUE(cap.contains("Task HTTP loop 0 panicked: unknown panic payload"));
  EXPECT_TRUE(cap.contains("Task HTTP loop 0 panicked: second"));
}

namespace {
std::atomic<int> g_quiet_spells{0};
void count_quiet_spell() noexcept { ++g_quiet_spells; }
}  // namespace

// A loop thread that runs nothing for a second calls the idle hook once; it calls it again only
// after it has run handlers since.
TEST(Fault, AQuietLoopThreadCallsTheIdleHookOncePerQuietSpell) {
  g_quiet_spells = 0;
  async::set_loop_idle_hook(&count_quiet_spell);
  boost::asio::io_context io;
  // The guard keeps the loop running while it has no handlers; otherwise it would end at once and
  // never be idle.
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { async::run_reporting_faults(io, "idle loop"); });
  // Long enough for two idle seconds, so a hook called every second would count 2 here instead of
  // 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  EXPECT_EQ(g_quiet_spells.load(), 1);
  std::atomic<bool> ran{false};
  boost::asio::post(io, [&] { ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(g_quiet_spells.load(), 2);
  work.reset();  // out of work: the loop ends as without the hook
  loop.join();
  async::set_loop_idle_hook(nullptr);
}

TEST(Fault, AwaitedWorkFaultEndsOnlyThatCoroutine) {
  ostrivel::testing::LogCapture cap;
  boost::asio::io_context io;
  bool went_on = false;
  auto outer = [&]() -> boost::asio::awaitable<void> {
    // The exception is reported inside this await and does not come out of it, so the next line
    // still runs.
    co_await async::reporting_faults("TCP Listener 1.2.3.4:80", throws("bind lost"));
    went_on = true;
  };
  boost::asio::co_spawn(io, outer(), boost::asio::detached);
  io.run();
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(cap.contains("Task TCP Listener 1.2.3.4:80 panicked: bind lost"));
}

TEST(Fault, SpawnReportsFaultsButNotAborts) {
  ostrivel::testing::LogCapture cap;
  boost::asio::io_context io;
  auto failing = async::spawn(io.get_executor(), throws("lost"), "Work monitor");
  boost::asio::steady_timer forever(io, std::chrono::hours(1));
  auto waiting = async::spawn(io.get_executor(), wait_on(forever), "waiter");
  // Lets the first task throw and the second reach its timer, so the abort meets a coroutine that
  // is really waiting.
  io.poll();
  waiting.abort();
  // At most 20 rounds of 10 ms, far less than the hour on the timer, so only the abort can finish
  // the waiter.
  for (int i = 0; i < 20 && !waiting.is_finished(); ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(failing.is_finished());
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_TRUE(cap.contains("Task Work monitor panicked: lost"));
  EXPECT_FALSE(cap.contains("Task waiter panicked"));
}
