/*
 * Checks how WebRTC statistics go from a peer's raw report to figures per session. A report is
 * folded into one set of totals, the store keeps the latest set for each registered session and
 * derives bitrates from two successive samples, and a sampling round asks all peers without
 * letting a silent one hold up the others.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes.hpp"
#include "webrtc/stats.hpp"

namespace plugin_webrtc {
namespace {

using namespace plugin_webrtc::testing;
using nlohmann::json;

// Counters add up over entries of one kind: 10 + 5 packets sent. A negative byte count adds
// nothing, so 1000 stays, but packetsLost is signed and 3 - 1 gives 2. The 100 under
// remote-outbound-rtp is not counted.
TEST(WebRtcStats, FoldingReadsTheW3cNames) {
  StatsReport r = {
      {"outbound-rtp", {{"packetsSent", 10}, {"bytesSent", 1000}}},
      {"outbound-rtp", {{"packetsSent", 5}, {"bytesSent", -4}}},
      {"inbound-rtp", {{"packetsReceived", 7}, {"bytesReceived", 700}}},
      {"remote-inbound-rtp", {{"packetsLost", 3}, {"jitter", 10}, {"roundTripTime", 0.025}, {"fractionLost", 300}}},
      {"remote-inbound-rtp", {{"packetsLost", -1}, {"jitter", 20}}},
      {"remote-outbound-rtp", {{"packetsLost", 100}}},
  };
  auto s = fold_stats_report(r);
  EXPECT_EQ(s.outbound_packets_sent, 15u);
  EXPECT_EQ(s.outbound_bytes_sent, 1000u);
  EXPECT_EQ(s.inbound_packets_received, 7u);
  EXPECT_EQ(s.inbound_bytes_received, 700u);
  EXPECT_EQ(s.packets_lost, 2);
  EXPECT_EQ(s.jitter, 20u);
  // Only the low eight bits are kept: 300 becomes 44.
  EXPECT_EQ(s.fraction_lost, 300 & 0xFF);
  ASSERT_TRUE(s.rtt_ms);
  EXPECT_DOUBLE_EQ(*s.rtt_ms, 25.0);
  // A null round trip clears the earlier 25 ms, whereas the second entry above, lacking the key,
  // left it alone.
  r.push_back({"remote-inbound-rtp", {{"roundTripTime", nullptr}}});
  EXPECT_FALSE(fold_stats_report(r).rtt_ms);
  EXPECT_TRUE(fold_stats_report(r).to_json()["rtt_ms"].is_null());
}

TEST(WebRtcStats, BitratesBetweenSamplesAndUnregistration) {
  WebRtcStatsStore store;
  auto pc = std::make_shared<FakePeer>();
  store.register_session("s1", "live/a", false, pc);
  EXPECT_TRUE(store.snapshot().empty());
  store.apply_sample("s1", {{"outbound-rtp", {{"bytesSent", 1000000}}}}, 10000);
  ASSERT_EQ(store.snapshot().size(), 1u);
  EXPECT_EQ(store.snapshot()[0].outbound_bitrate_bps, 0u);
  // 250000 more bytes in 2000 ms: 2000000 bits over 2 s.
  store.apply_sample("s1", {{"outbound-rtp", {{"bytesSent", 1250000}}}}, 12000);
  EXPECT_EQ(store.snapshot()[0].outbound_bitrate_bps, 1000000u);
  store.apply_sample("s1", {{"outbound-rtp", {{"bytesSent", 10}}}}, 14000);  // counter restarted
  EXPECT_EQ(store.snapshot()[0].outbound_bitrate_bps, 0u);
  store.unregister_session("s1");
  // A late sample must not bring back a session that has gone.
  store.apply_sample("s1", {}, 16000);
  EXPECT_TRUE(store.snapshot().empty());
  store.unregister_session("unknown");
}

TEST(WebRtcStats, AStuckPeerDelaysNobody) {
  asio::io_context io;
  auto store = std::make_shared<WebRtcStatsStore>();
  auto stuck = std::make_shared<FakePeer>();
  stuck->stuck = true;
  auto fine = std::make_shared<FakePeer>();
  fine->report = {{"inbound-rtp", {{"bytesReceived", 42}}}};
  store->register_session("a", "live/a", true, stuck);
  store->register_session("b", "live/b", false, fine);
  store->sample_round(io.get_executor(), std::chrono::milliseconds(50));
  // Runs what is ready without waiting, so b has to be answered while a is still pending.
  io.poll();
  auto snap = store->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].session_id, "b");
  EXPECT_EQ(snap[0].inbound_bytes_received, 42u);
  // The stuck request is given up after its limit; the next round asks again.
  io.run_for(std::chrono::milliseconds(200));
  // A context that ran out of work stays stopped, and run_for would return at once without this.
  io.restart();
  fine->report = {{"inbound-rtp", {{"bytesReceived", 43}}}};
  store->sample_round(io.get_executor(), std::chrono::milliseconds(50));
  io.run_for(std::chrono::milliseconds(200));
  // Still b alone, since a has never answered.
  EXPECT_EQ(store->snapshot().size(), 1u);
}

}  // namespace
}  // namespace plugin_webrtc
