#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/testing/log_capture.hpp"
#include "main/shutdown.hpp"

using namespace ostrivel::main_app;

namespace {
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
  plan.stop_all = [&] {
    std::promise<void> p;
    stopped = true;
    p.set_value();
    return p.get_future();
  };
  run_ordered_shutdown(plan);
  EXPECT_TRUE(stopped);
  std::vector<std::string> want = {"info ostrivel: Stopping all plugins...", "info ostrivel: All plugins stopped",
                                   "info ostrivel: Waiting for HTTP server to stop...",
                                   "info ostrivel: Waiting for gRPC server to stop...", "info ostrivel: Server stopped"};
  EXPECT_EQ(shutdown_lines(cap), want);
}

TEST(OrderedShutdown, DeadlineAbandonsSlowStop) {
  ostrivel::testing::LogCapture cap;
  auto never = std::make_shared<std::promise<void>>();
  ShutdownPlan plan;
  plan.stop_all = [never] { return never->get_future(); };
  plan.plugin_deadline = std::chrono::milliseconds(20);
  run_ordered_shutdown(plan);
  EXPECT_TRUE(cap.contains("Timeout waiting for plugins to stop, forcing shutdown"));
  EXPECT_FALSE(cap.contains("All plugins stopped"));
  EXPECT_TRUE(cap.contains("Server stopped"));
  never->set_value();
}

// The gRPC server is waited for until its task ends (it drains its calls first), not for a
// fixed pause, and never past the deadline.
TEST(OrderedShutdown, WaitsForTheGrpcServerWithinItsDeadline) {
  struct Case {
    std::chrono::milliseconds ends_after;
    bool ends;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(150), true}, Case{std::chrono::milliseconds(0), false}}) {
    ostrivel::testing::LogCapture cap;
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = ended->get_future().share();
    std::thread server([ended, c] {
      std::this_thread::sleep_for(c.ends_after);
      if (c.ends) ended->set_value();
    });
    ShutdownPlan plan;
    plan.grpc_deadline = std::chrono::milliseconds(400);
    plan.wait_grpc = [done](std::chrono::steady_clock::time_point deadline) {
      return done.wait_until(deadline) == std::future_status::ready;
    };
    const auto t0 = std::chrono::steady_clock::now();
    run_ordered_shutdown(plan);
    const auto took = std::chrono::steady_clock::now() - t0;
    server.join();
    EXPECT_TRUE(cap.contains("Waiting for gRPC server to stop..."));
    if (c.ends) {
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
    loop.join();
  }
}
