/*
 * Checks the debug plugin through its public functions: settings parsing and echo, status
 * thresholds, the port probe and process sampling. Most of it is table-like and needs no setup,
 * while the port and sampling tests use real sockets and the running test process.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "debug/plugin.hpp"

using namespace plugin_debug;
using nlohmann::json;

namespace {

// A section may also be an array that gives the members by position, so [false] turns enable off,
// while seven elements for six members are refused. In rows marked invalid the enable column isn't
// looked at.
TEST(DebugConfig, ReadingRulesAsTable) {
  struct Case {
    const char* text;
    bool valid;
    bool enable;
  } cases[] = {
      {R"({})", true, true},
      {R"({"log_level":"verbose","other":[1]})", true, true},
      {R"({"enable":false})", true, false},
      {R"({"enable":"yes"})", false, true},
      {R"({"runtime_console_port":70000})", false, true},
      {R"({"runtime_console_port":80,"memory_profile_interval":5})", true, true},
      {R"({"memory_profile_interval":-1})", false, true},
      {R"([false])", true, false},
      {R"([true,false,1,"info",false,1,7])", false, true},
      {R"(3)", false, true},
  };
  for (const auto& c : cases) {
    auto r = read_debug_config(json::parse(c.text));
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r) {
      EXPECT_EQ(r->enable, c.enable) << c.text;
    }
  }
  // Compares the whole text, which pins the key order, the defaults and the escaping of the quote
  // in log_level.
  DebugPluginConfig q;
  q.log_level = "a\"b";
  EXPECT_EQ(config_echo(q),
            R"({"enable":true,"enable_runtime_console":false,"runtime_console_port":6669,"log_level":"a\"b",)"
            R"("enable_memory_profile":false,"memory_profile_interval":60})");
}

// The rows sit on the limits: 4.96 is shown as 5.0 yet is an error, and exactly 5.0 is already a
// warning.
TEST(DebugChecks, ThresholdsAsTable) {
  struct Case {
    double percent;
    const char* text;
    CheckStatus status;
  } disk[] = {{4.96, "5.0% available", CheckStatus::Error},
              {5.0, "5.0% available", CheckStatus::Warning},
              {20.0, "20.0% available", CheckStatus::Ok},
              {100.0, "100.0% available", CheckStatus::Ok}};
  for (const auto& c : disk) {
    auto r = disk_check(c.percent);
    EXPECT_EQ(r.message, c.text);
    EXPECT_EQ(r.status, c.status) << c.percent;
  }
  const std::uint64_t mb = 1048576;
  EXPECT_EQ(memory_check(10 * mb, 100 * mb).status, CheckStatus::Warning);
  EXPECT_EQ(memory_check(25 * mb, 100 * mb).status, CheckStatus::Ok);
  EXPECT_EQ(memory_check(9 * mb, 100 * mb).status, CheckStatus::Error);
  // Five bytes above 25 MB vanish in both the whole-number division and the rounded percentage.
  EXPECT_EQ(memory_check(25 * mb + 5, 100 * mb).message, "25.0% available (25 MB / 100 MB)");
  // A total of 0 must not divide by zero; it counts as fully available.
  EXPECT_EQ(memory_check(0, 0).message, "100.0% available (0 MB / 0 MB)");
}

TEST(DebugChecks, PortHeldHereCountsAsInUseAndFreeStaysFree) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in the address is still 0, so the kernel picks a free one and the test can't clash
  // with a fixed port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname has filled in the chosen port, in network byte order.
  std::uint16_t held = ntohs(a.sin_port);
  auto r = check_ports({held});
  EXPECT_EQ(r.status, CheckStatus::Warning);
  EXPECT_EQ(r.message, "Ports in use: [" + std::to_string(held) + "]");
  ::close(fd);
  // Released now: free, and still free after the probe.
  EXPECT_EQ(check_ports({held}).status, CheckStatus::Ok);
  // A second probe shows that the first one left nothing listening on the port.
  EXPECT_EQ(check_ports({held}).message, "All common ports available");
}

TEST(DebugState, SampleReadsThisProcess) {
  DebugState s;
  auto a = s.sample_process();
  EXPECT_GT(a.memory_usage, 0U);
  // Virtual size covers all mapped address space, so it is larger than the part resident in
  // memory.
  EXPECT_GT(a.virtual_memory, a.memory_usage);
  EXPECT_EQ(a.active_tasks, 0U);
  // Both calls look at the same affinity mask and quota, so they must agree.
  EXPECT_EQ(a.thread_count, available_parallelism());
  EXPECT_GE(a.thread_count, 1U);
  EXPECT_LT(a.uptime, std::chrono::seconds(5));
}

}  // namespace
