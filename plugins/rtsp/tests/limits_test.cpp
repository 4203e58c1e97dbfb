// The bounds of the RTSP listener: connections at once, the first request's deadline, the idle
// close of a session, and the UDP port pairs that the connections of one address may hold.
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "loop_support.hpp"
#include "rtsp/udp_pairs.hpp"
#include "source_support.hpp"

namespace rtsp_test {
namespace {

using Clock = std::chrono::steady_clock;

std::string options(int cseq) {
  return "OPTIONS rtsp://127.0.0.1/live/x RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

std::string udp_setup(const std::string& path, int track, int cseq, uint16_t client_port) {
  return "SETUP rtsp://127.0.0.1/" + path + "/trackID=" + std::to_string(track) + " RTSP/1.0\r\nCSeq: " +
         std::to_string(cseq) + "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(client_port) + "-" +
         std::to_string(client_port + 1) + "\r\n\r\n";
}

// The server RTP port a SETUP reply names, or 0.
uint16_t server_port_of(const std::string& reply) {
  const auto sp = reply.find("server_port=");
  return sp == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(reply.substr(sp + 12)));
}

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds within = 3000ms) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(RtspLimits, ConnectionsPastTheCapAreClosedAtAcceptWithOneLine) {
  ostrivel::testing::LogCapture cap;
  // Every peer comes from one address: its share is the whole cap here.
  Loop loop(LoopSettings{60, {{"max_connections", 3}, {"max_connections_per_address", 3}}, {}});
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Peer>(loop.port));
  ASSERT_TRUE(eventually([&] { return loop.rtsp->open_connections() == 3; }));
  for (int i = 0; i < 5; ++i) {
    Peer extra(loop.port, 2000);
    EXPECT_TRUE(extra.closed_by_server()) << i;
  }
  // The quiet connections would give way to another address; this one is already at its share.
  EXPECT_EQ(cap.count("RTSP connection share of 3 per address reached, closing the connection from 127.0.0.1:"), 1u);
  EXPECT_EQ(loop.rtsp->open_connections(), 3u);
  // The connections within the cap are served, and a place that frees up is taken again.
  held[0]->send(options(1));
  EXPECT_NE(held[0]->reply().find("RTSP/1.0 200 OK"), std::string::npos);
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return loop.rtsp->open_connections() == 2; }));
  Peer again(loop.port);
  again.send(options(2));
  EXPECT_NE(again.reply().find("CSeq: 2"), std::string::npos);
}

// Before its first request a connection has a short deadline, which bytes that trickle in do
// not move; once it has made a request, the session time-out applies.
TEST(RtspLimits, TheFirstRequestMustBeWholeWithinItsDeadline) {
  Loop loop(LoopSettings{3, {}, 600ms});
  struct Case {
    const char* name;
    std::string sent;  // a byte every 100 ms
    bool closed_at_deadline;
  };
  const std::string whole = options(1);
  for (const auto& c : std::vector<Case>{{"silent", "", true},
                                         {"trickled request", whole.substr(0, 30), true},
                                         {"stray line ends", "\r\n\r\n\r\n\r\n\r\n\r\n\r\n", true},
                                         {"text that is no request", " \r\n\r\n\r\n\r\n\r\n", true}}) {
    Peer p(loop.port, 3000);
    const auto start = Clock::now();
    for (char ch : c.sent) {
      boost::system::error_code ec;
      asio::write(p.s, asio::buffer(&ch, 1), ec);
      if (ec) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(p.closed_by_server()) << c.name;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 500ms) << c.name;
    EXPECT_LT(took, 1500ms) << c.name;
  }
  // A whole request in time: the connection stays past the first deadline, until the session
  // time-out after that request.
  Peer p(loop.port);
  p.send(whole);
  EXPECT_NE(p.reply().find("200 OK"), std::string::npos);
  const auto answered = Clock::now();
  EXPECT_TRUE(p.closed_by_server());
  EXPECT_GE(Clock::now() - answered, 2500ms);
}

// The pairs of one address are bounded across its connections; a repeated SETUP of a track
// keeps its pair, a track set up over TCP gives it back, and so does a connection that closes.
TEST(RtspLimits, UdpPairsAreBoundedPerAddressAndGoBackWithTheirConnection) {
  ostrivel::testing::LogCapture cap;
  Loop loop(LoopSettings{60, {{"udp_pairs_per_address", 2}}, {}});
  Peer a(loop.port), b(loop.port), c(loop.port);
  a.send(udp_setup("live/p", 0, 1, 5000));
  const auto ra = a.reply();
  ASSERT_NE(ra.find("200 OK"), std::string::npos) << ra;
  // The same track again: the same pair, the player's new ports.
  a.send(udp_setup("live/p", 0, 2, 5100));
  const auto ra2 = a.reply();
  ASSERT_NE(ra2.find("200 OK"), std::string::npos) << ra2;
  EXPECT_EQ(server_port_of(ra2), server_port_of(ra));
  EXPECT_NE(ra2.find("client_port=5100-5101"), std::string::npos) << ra2;
  a.send(udp_setup("live/p", 1, 3, 5002));
  ASSERT_NE(a.reply().find("200 OK"), std::string::npos);
  // The address holds its two pairs: a third, from another connection, is refused.
  for (int i = 0; i < 3; ++i) {
    c.send(udp_setup("live/p", 0, 10 + i, 6000));
    const auto rc = c.reply();
    EXPECT_EQ(rc.rfind("RTSP/1.0 453 Not Enough Bandwidth", 0), 0u) << rc;
    EXPECT_NE(rc.find("CSeq: " + std::to_string(10 + i)), std::string::npos) << rc;
  }
  EXPECT_EQ(cap.count("RTSP SETUP over UDP from 127.0.0.1 refused"), 1u);
  // Interleaved TCP is still set up, and moving a track to TCP frees its pair.
  a.send("SETUP rtsp://127.0.0.1/live/p/trackID=1 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n\r\n");
  ASSERT_NE(a.reply().find("200 OK"), std::string::npos);
  c.send(udp_setup("live/p", 0, 20, 6000));
  EXPECT_NE(c.reply().find("200 OK"), std::string::npos);
  b.send(udp_setup("live/p", 0, 1, 7000));
  EXPECT_NE(b.reply().find("453"), std::string::npos);
  // A connection that closes gives its pairs back at once.
  a.s.close();
  ASSERT_TRUE(eventually([&] { return loop.rtsp->open_connections() == 2; }));
  b.send(udp_setup("live/p", 0, 2, 7000));
  EXPECT_NE(b.reply().find("200 OK"), std::string::npos);
}

// A session that sets up UDP and never plays does not keep its ports with keep-alives.
TEST(RtspLimits, UdpPortsWithoutPlayAreHeldForOneSessionTimeOut) {
  Loop loop(2);
  Peer p(loop.port, 500);
  p.send(udp_setup("live/hold", 0, 1, 5000));
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  const auto start = Clock::now();
  bool closed = false;
  for (int i = 2; i < 40 && !closed; ++i) {
    boost::system::error_code ec;
    const std::string keep = options(i);
    asio::write(p.s, asio::buffer(keep), ec);
    if (ec) break;
    closed = p.reply().empty();
    std::this_thread::sleep_for(100ms);
  }
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1800ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(closed || p.closed_by_server());
}

// A TCP player that sends nothing is not cut while its connection takes the media; one that
// has played over UDP is, without keep-alives (RtspServer.UdpPlayersWithoutKeepAliveAreDropped).
TEST(RtspLimits, TcpPlayersTakingTheMediaOutliveTheSessionTimeOut) {
  Loop loop(1);
  Source src(*loop.mgr, "live/tcp", false);
  Peer p(loop.port, 3000);
  p.send("DESCRIBE rtsp://127.0.0.1/live/tcp RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/tcp/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("PLAY rtsp://127.0.0.1/live/tcp RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  const auto until = Clock::now() + 3500ms;
  std::size_t got = 0;
  uint8_t buf[16384];
  while (Clock::now() < until) {
    boost::system::error_code ec;
    const std::size_t n = p.s.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << got << " bytes";
    got += n;
  }
  EXPECT_GT(got, 50000u);
}

TEST(UdpPairBudget, CountsEachAddressOnItsOwn) {
  auto budget = plugin_rtsp::UdpPairBudget::create(2);
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto b = asio::ip::make_address("2001:db8::1");
  auto a1 = budget->take(a);
  auto a2 = budget->take(a);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(budget->take(a));
  auto b1 = budget->take(b);
  EXPECT_TRUE(b1);
  EXPECT_EQ(budget->held(a), 2u);
  a1.reset();
  EXPECT_EQ(budget->held(a), 1u);
  EXPECT_TRUE(budget->take(a));  // taken and given back at once
  EXPECT_EQ(budget->held(a), 1u);
  a2.reset();
  b1.reset();
  EXPECT_EQ(budget->held(a), 0u);
  EXPECT_EQ(budget->held(b), 0u);
  // The addresses of one IPv6 /64 share its bound; the next /64 has its own.
  auto c1 = budget->take(asio::ip::make_address("2001:db8:0:1::1"));
  auto c2 = budget->take(asio::ip::make_address("2001:db8:0:1:ffff::2"));
  ASSERT_TRUE(c1 && c2);
  EXPECT_FALSE(budget->take(asio::ip::make_address("2001:db8:0:1::3")));
  EXPECT_TRUE(budget->take(asio::ip::make_address("2001:db8:0:2::1")));
}

}  // namespace
}  // namespace rtsp_test
