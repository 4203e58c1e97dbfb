/*
 * Drives run_ordered_shutdown with hand-built plans and checks the log lines it writes and the
 * time it takes, then sends real signals to the test's own process to check the stop-signal
 * functions. Each shutdown test sets only the callbacks and deadlines it is about and starts its
 * log capture before the run. Promises and helper threads play the plugins and servers, which
 * either finish in time or never do. The signal test changes the state of the whole process and
 * depends on the order of its steps.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "main/shutdown.hpp"

using namespace ostrivel::main_app;

namespace {
// Keeps only lines logged under the plain name, in order. The colon followed by a space leaves out
// nested logger names: in "ostrivel::manager" a second colon comes where the space is searched
// for.
std::vector<std::string> shutdown_lines(const ostrivel::testing::LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& l : cap.lines())
    if (l.find(" ostrivel: ") != std::string::npos) out.push_back(l);
  return out;
}
}  // namespace

TEST(OrderedShutdown, LinesInOrder) {
  ostrivel::testing::LogCapture cap;
  ShutdownPlan plan;
  bool stopped = false;
  // What still writes (seeding, final flushes) ends before the last line.
  plan.finish = [] { ostrivel::Logger{"ostrivel"}.info("final flush"); };
  plan.stop_all = [&] {
    std::promise<void> p;
    stopped = true;
    // Fulfilled before p is destroyed, so the returned future is ready at once. Destroying p
    // unfulfilled would leave a broken_promise error in the future instead.
    p.set_value();
    return p.get_future();
  };
  run_ordered_shutdown(plan);
  EXPECT_TRUE(stopped);
  // The whole list is compared, so an extra, missing or swapped line fails. The HTTP and gRPC
  // lines are expected even though this plan sets no wait callback for either.
  std::vector<std::string> want = {"info ostrivel: Stopping all plugins...", "info ostrivel: All plugins stopped",
                                   "info ostrivel: Waiting for HTTP server to stop...",
                                   "info ostrivel: Waiting for gRPC server to stop...", "info ostrivel: final flush",
                                   "info ostrivel: Server stopped"};
  EXPECT_EQ(shutdown_lines(cap), want);
}

TEST(OrderedShutdown, DeadlineAbandonsSlowStop) {
  ostrivel::testing::LogCapture cap;
  // Shared by the test and the callback so that it outlives the run: a promise destroyed
  // unfulfilled makes its future ready with an error, and the stop would look finished instead of
  // slow.
  auto never = std::make_shared<std::promise<void>>();
  ShutdownPlan plan;
  // A promise hands out its future once and throws on a second request, so this callback serves a
  // single run.
  plan.stop_all = [never] { return never->get_future(); };
  plan.plugin_deadline = std::chrono::milliseconds(20);
  run_ordered_shutdown(plan);
  EXPECT_TRUE(cap.contains("Timeout waiting for plugins to stop, forcing shutdown"));
  EXPECT_FALSE(cap.contains("All plugins stopped"));
  EXPECT_TRUE(cap.contains("Server stopped"));
  // Fulfilled only after the checks, so the stop cannot have finished during the run.
  never->set_value();
}

// The gRPC server is waited for until its task ends (it drains its calls first), not for a
// fixed pause, and never past the deadline.
TEST(OrderedShutdown, WaitsForTheGrpcServerWithinItsDeadline) {
  struct Case {
    std::chrono::milliseconds ends_after;
    bool ends;
  };
  // The first server ends after 150 ms, well inside the 400 ms deadline; the second never fulfils
  // its promise, so the wait has to run out.
  for (const Case& c : {Case{std::chrono::milliseconds(150), true}, Case{std::chrono::milliseconds(0), false}}) {
    ostrivel::testing::LogCapture cap;
    auto ended = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the callback, and waiting on it does not use it up.
    std::shared_future<void> done = ended->get_future().share();
    std::thread server([ended, c] {
      std::this_thread::sleep_for(c.ends_after);
      if (c.ends) ended->set_value();
    });
    ShutdownPlan plan;
    plan.grpc_deadline = std::chrono::milliseconds(400);
    // The deadline arrives as a point in time, not a duration. True means the server ended, false
    // that the time passed first.
    plan.wait_grpc = [done](std::chrono::steady_clock::time_point deadline) {
      return done.wait_until(deadline) == std::future_status::ready;
    };
    const auto t0 = std::chrono::steady_clock::now();
    run_ordered_shutdown(plan);
    const auto took = std::chrono::steady_clock::now() - t0;
    server.join();
    EXPECT_TRUE(cap.contains("Waiting for gRPC server to stop..."));
    if (c.ends) {
      // The server thread starts its 150 ms before t0 is taken, so the measured time may fall
      // slightly short; 10 ms of slack allows for that. The upper bound shows that the run did not
      // sit out the whole deadline.
      EXPECT_GE(took, std::chrono::milliseconds(140));
      EXPECT_LT(took, std::chrono::milliseconds(390));
      EXPECT_FALSE(cap.contains("gRPC server did not stop"));
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(390));
      EXPECT_TRUE(cap.contains("gRPC server did not stop within 400 ms"));
    }
    EXPECT_TRUE(cap.contains("Server stopped"));
  }
}

TEST(OrderedShutdown, WaitsForTheHttpAcceptLoopWithinItsDeadline) {
  struct Case {
    std::chrono::milliseconds loop_ends_after;
    bool ended;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(150), true}, Case{std::chrono::milliseconds(5000), false}}) {
    ostrivel::testing::LogCapture cap;
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> loop_done = ended->get_future().share();
    std::thread loop([ended, c] {
      // The 5000 ms case is cut to 600 ms: still beyond the 400 ms deadline, but the join at the
      // end stays short.
      std::this_thread::sleep_for(std::min(c.loop_ends_after, std::chrono::milliseconds(600)));
      if (c.ended) ended->set_value();
    });
    ShutdownPlan plan;
    plan.http_deadline = std::chrono::milliseconds(400);
    plan.wait_http = [loop_done](std::chrono::steady_clock::time_point deadline) {
      return loop_done.wait_until(deadline) == std::future_status::ready;
    };
    const auto t0 = std::chrono::steady_clock::now();
    run_ordered_shutdown(plan);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.ended) {
      EXPECT_GE(took, std::chrono::milliseconds(140));  // waited for the loop, not a fixed pause
      EXPECT_FALSE(cap.contains("HTTP server did not stop"));
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(1500));
      EXPECT_TRUE(cap.contains("HTTP server did not stop within 400 ms"));
    }
    EXPECT_TRUE(cap.contains("Server stopped"));
    // Joined after the time was taken, since in the second case the thread can still be asleep
    // when the run returns.
    loop.join();
  }
}

// Taken from the first moment: a SIGTERM sent to the process is a stop asked for, not its end, and
// every thread started afterwards has both signals blocked. Needs a process of its own (ctest runs
// each test alone): a thread started before the call could be handed the signal.
TEST(StopSignals, TakenByTheirThreadFromTheStart) {
  // Each entry of this Linux directory is one thread of the process, so a count of 1 means that
  // only the current thread runs.
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  if (threads != 1) GTEST_SKIP() << "other threads run in this process";
  catch_stop_signals();
  catch_stop_signals();  // once only
  EXPECT_FALSE(stop_requested());
  bool blocked = false;
  // A new thread inherits the signal mask of the thread that creates it, which is how the blocking
  // reaches it.
  std::thread later([&] {
    sigset_t now;
    // With no new set given, the call changes nothing and only writes the current mask to now.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    blocked = sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGINT) == 1;
  });
  later.join();
  EXPECT_TRUE(blocked);
  // Sent before anything here waits for it, so the request has to be remembered until
  // wait_for_stop_signal asks. Under the default action the signal would end the test process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto waited = std::async(std::launch::async, [] { return wait_for_stop_signal(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waited.get(), ShutdownCause::Terminate);
  // A second signal changes nothing: the stop under way keeps its cause.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // Leaves time for SIGINT to be taken, so that an overwritten cause would show in the check
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stop_requested(), ShutdownCause::Terminate);
}
