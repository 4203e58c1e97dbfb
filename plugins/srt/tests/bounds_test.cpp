#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>

#include "base/log.hpp"
#include "srt/admission.hpp"
#include "srt/buffers.hpp"
#include "srt/config.hpp"

namespace plugin_srt {
namespace {

using namespace std::chrono_literals;

TEST(SrtBounds, ConfigTable) {
  struct Case {
    const char* json;
    bool ok;
    std::uint32_t max_connections, first_data, idle;
  } cases[] = {
      {R"({})", true, 10000, 10000, 30000},
      {R"({"max_connections":5,"first_data_timeout_ms":2000,"idle_timeout_ms":3000})", true, 5, 2000, 3000},
      {R"({"max_connections":0})", false, 0, 0, 0},
      {R"({"max_connections":-1})", false, 0, 0, 0},
      {R"({"max_connections":"many"})", false, 0, 0, 0},
      {R"({"first_data_timeout_ms":0})", false, 0, 0, 0},
      {R"({"first_data_timeout_ms":300001})", false, 0, 0, 0},
      {R"({"idle_timeout_ms":300000})", true, 10000, 10000, 300000},
      {R"({"idle_timeout_ms":1.5})", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = SrtPluginConfig::from_json(nlohmann::json::parse(c.json));
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (!r) continue;
    EXPECT_EQ(r->max_connections, c.max_connections) << c.json;
    EXPECT_EQ(r->first_data_timeout_ms, c.first_data) << c.json;
    EXPECT_EQ(r->idle_timeout_ms, c.idle) << c.json;
  }
}

// libsrt's defaults (a flight window of 25600 packets, 8192 in the receive buffer) cost every
// socket about 0.8 MB; sized from the latency and the rate, a socket holds what a live stream
// needs and no more, and grows with a longer latency or a faster stream.
TEST(SrtBounds, BuffersFollowTheLatencyAndTheRate) {
  const auto d = srt_buffer_sizes(120, 0);
  EXPECT_LT(d.flight_packets, 25600 / 4);
  // 20 Mbit/s over twice the latency and a second to repair a loss.
  const double needed = 2.5e6 * (0.240 + 1.0) / 1316;
  EXPECT_GE(d.flight_packets, needed);
  EXPECT_GE(d.receive_bytes, d.flight_packets * 1316);
  EXPECT_LE(d.receive_bytes, d.flight_packets * 1500);
  const auto slow = srt_buffer_sizes(120, 500'000 / 8);
  EXPECT_LT(slow.flight_packets, d.flight_packets);
  EXPECT_GE(slow.flight_packets, 32);
  const auto far = srt_buffer_sizes(2000, 0);
  EXPECT_GT(far.flight_packets, d.flight_packets * 2);
  EXPECT_LE(srt_buffer_sizes(0xFFFFFFFFu, 1ull << 40).flight_packets, 25600);
  EXPECT_GE(d.udp_receive_bytes, d.receive_bytes);
}

TEST(SrtBounds, AdmissionHoldsTheCapWithHandshakesUnderWay) {
  SrtAdmission::Limits l;
  l.max_connections = 3;
  SrtAdmission a(l);
  const auto t = SrtAdmission::Clock::time_point{} + 1000s;
  EXPECT_EQ(a.admit(1, "10.0.0.1", 1, t), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(2, "10.0.0.2", 1, t), SrtAdmission::Verdict::admit);
  // One open and two pending: the cap of three is reached.
  EXPECT_EQ(a.admit(3, "10.0.0.3", 1, t), SrtAdmission::Verdict::over_cap);
  a.accepted(1);
  EXPECT_EQ(a.pending(), 1u);
  EXPECT_EQ(a.admit(4, "10.0.0.3", 1, t), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(5, "10.0.0.3", 2, t), SrtAdmission::Verdict::over_cap);
}

TEST(SrtBounds, HandshakesUnderWayHaveABound) {
  SrtAdmission::Limits l;
  l.max_pending = 2;
  SrtAdmission a(l);
  EXPECT_EQ(a.admit(1, "a", 0), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(2, "b", 0), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(3, "c", 0), SrtAdmission::Verdict::busy);
  a.forget_pending();
  EXPECT_EQ(a.admit(3, "c", 0), SrtAdmission::Verdict::admit);
}

TEST(SrtBounds, OneAddressTakesOnlyItsShareOfTheHandshakes) {
  SrtAdmission::Limits l;
  l.max_pending_per_source = 2;
  SrtAdmission a(l);
  EXPECT_EQ(a.admit(1, "a", 0), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(2, "a", 0), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(3, "a", 0), SrtAdmission::Verdict::busy);
  EXPECT_EQ(a.admit(4, "b", 0), SrtAdmission::Verdict::admit);
  a.accepted(1);
  EXPECT_EQ(a.admit(5, "a", 0), SrtAdmission::Verdict::admit);
}

// A caller without the passphrase is let through the listen callback (libsrt checks the
// passphrase later, after the socket's buffers are taken). Its failures never refuse its address:
// the right caller from there gets in at once, and what failing callers cost stays within the
// pending share of the address.
TEST(SrtBounds, FailedHandshakesDoNotRefuseTheirAddress) {
  SrtAdmission::Limits l;
  l.max_pending_per_source = 4;
  SrtAdmission a(l);
  auto t = SrtAdmission::Clock::time_point{} + 1000s;
  std::set<int> failed;
  auto gone = [&](int s) { return failed.count(s) > 0; };
  int sock = 100;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(a.admit(++sock, "10.0.0.9", 0, t), SrtAdmission::Verdict::admit) << i;
    failed.insert(sock);
    t += 100ms;
    EXPECT_EQ(a.sweep(gone, t), 1u);
  }
  EXPECT_EQ(a.pending(), 0u);
  ASSERT_EQ(a.admit(++sock, "10.0.0.9", 0, t), SrtAdmission::Verdict::admit);
  // A handshake that completes is no failure.
  a.accepted(sock);
  EXPECT_EQ(a.sweep(gone, t), 0u);
  // Handshakes under way still take only the address's share.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a.admit(++sock, "10.0.0.9", 0, t), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(++sock, "10.0.0.9", 0, t), SrtAdmission::Verdict::busy);
  EXPECT_EQ(a.admit(++sock, "10.0.0.10", 0, t), SrtAdmission::Verdict::admit);
}

}  // namespace
}  // namespace plugin_srt
