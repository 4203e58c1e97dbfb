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
    std::uint32_t max_connections, first_data, idle, share = 0;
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
      {R"({"max_connections":60,"max_connections_per_address":6})", true, 60, 10000, 30000, 6},
      {R"({"max_connections_per_address":0})", true, 10000, 10000, 30000, 0},
      {R"({"max_connections_per_address":-2})", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = SrtPluginConfig::from_json(nlohmann::json::parse(c.json));
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (!r) continue;
    EXPECT_EQ(r->max_connections, c.max_connections) << c.json;
    EXPECT_EQ(r->first_data_timeout_ms, c.first_data) << c.json;
    EXPECT_EQ(r->idle_timeout_ms, c.idle) << c.json;
    EXPECT_EQ(r->max_connections_per_address, c.share) << c.json;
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
  a.accepted(1, "10.0.0.1");
  EXPECT_EQ(a.pending(), 1u);
  EXPECT_EQ(a.admit(4, "10.0.0.3", 1, t), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(5, "10.0.0.3", 2, t), SrtAdmission::Verdict::over_cap);
  // A holder giving its place to the caller: the cap is not asked, the caller's share still is.
  EXPECT_EQ(a.admit(6, "10.0.0.4", 2, t, true), SrtAdmission::Verdict::admit);
  SrtAdmission::Limits shared = l;
  shared.max_connections_per_address = 1;
  SrtAdmission b(shared);
  EXPECT_EQ(b.admit(1, "10.0.0.1", 0, t), SrtAdmission::Verdict::admit);
  EXPECT_EQ(b.admit(2, "10.0.0.1", 3, t, true), SrtAdmission::Verdict::address_share);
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
  a.accepted(1, "a");
  EXPECT_EQ(a.admit(5, "a", 0), SrtAdmission::Verdict::admit);
}

// The cap keeps a share per address, open connections and handshakes under way together: one
// address at its share leaves the rest of the cap to the others, and gets a place back as soon as
// one of its connections ends.
TEST(SrtBounds, OneAddressHoldsOnlyItsShareOfTheCap) {
  SrtAdmission::Limits l;
  l.max_connections = 20;  // the default share: a tenth, 2
  SrtAdmission a(l);
  ASSERT_EQ(a.max_connections_per_address(), 2u);
  struct Step {
    int sock;
    const char* source;
    SrtAdmission::Verdict verdict;
  };
  ASSERT_EQ(a.admit(1, "10.0.0.1", 0), SrtAdmission::Verdict::admit);
  a.accepted(1, "10.0.0.1");
  for (const Step& s : {Step{2, "10.0.0.1", SrtAdmission::Verdict::admit},
                        Step{3, "10.0.0.1", SrtAdmission::Verdict::address_share},
                        Step{4, "::ffff:10.0.0.1", SrtAdmission::Verdict::address_share},  // the same caller
                        Step{5, "10.0.0.2", SrtAdmission::Verdict::admit},
                        Step{6, "2001:db8::1", SrtAdmission::Verdict::admit},
                        Step{7, "2001:db8::2:0:0:7", SrtAdmission::Verdict::admit},  // the same /64
                        Step{8, "2001:db8::3", SrtAdmission::Verdict::address_share},
                        Step{9, "2001:db8:0:1::1", SrtAdmission::Verdict::admit}})  // another /64
    EXPECT_EQ(a.admit(s.sock, s.source, 1), s.verdict) << s.sock << " " << s.source;
  EXPECT_EQ(a.held_by("10.0.0.1"), 2u);
  a.closed("10.0.0.1");
  EXPECT_EQ(a.admit(10, "10.0.0.1", 1), SrtAdmission::Verdict::admit);
  l.max_connections = 5;  // a small cap still leaves every address one place
  EXPECT_EQ(SrtAdmission(l).max_connections_per_address(), 1u);
  l.max_connections_per_address = 50;  // a configured share, never more than the cap
  EXPECT_EQ(SrtAdmission(l).max_connections_per_address(), 5u);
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
  a.accepted(sock, "10.0.0.9");
  EXPECT_EQ(a.sweep(gone, t), 0u);
  // Handshakes under way still take only the address's share.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a.admit(++sock, "10.0.0.9", 0, t), SrtAdmission::Verdict::admit);
  EXPECT_EQ(a.admit(++sock, "10.0.0.9", 0, t), SrtAdmission::Verdict::busy);
  EXPECT_EQ(a.admit(++sock, "10.0.0.10", 0, t), SrtAdmission::Verdict::admit);
}

}  // namespace
}  // namespace plugin_srt
