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

// Whether the server has closed the connection, without waiting.
bool gone(Peer& p) {
  char c;
  const auto n = ::recv(p.s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The id of the Session header of a reply.
std::string session_of(const std::string& reply) {
  const auto at = reply.find("Session: ");
  if (at == std::string::npos) return {};
  const auto end = reply.find_first_of(";\r", at + 9);
  return reply.substr(at + 9, end - at - 9);
}

// A session is kept by any request on it, set up, paused or not yet played, over TCP and UDP
// alike; one whose media goes over UDP ends one session time-out after its client's last
// request, one all on its connection lives with the connection. A request naming another
// session is answered 454 and keeps nothing alive.
TEST(RtspLimits, SessionsLiveAsLongAsTheirClientsRequestsKeepThem) {
  Loop loop(2);
  Source src(*loop.mgr, "live/keep", false);
  struct Case {
    const char* name;
    bool udp;
    const char* method;  // the keep-alive, nullptr: none
    enum { own, none, other } session;
    bool pause_first;  // PLAY, then PAUSE, before the keep-alives
    bool kept;
  };
  const std::vector<Case> cases{
      {"GET_PARAMETER with its Session over UDP", true, "GET_PARAMETER", Case::own, false, true},
      {"OPTIONS without a Session over TCP", false, "OPTIONS", Case::none, false, true},
      {"SET_PARAMETER with its Session over TCP", false, "SET_PARAMETER", Case::own, false, true},
      {"PAUSE with its Session over UDP", true, "PAUSE", Case::own, false, true},
      {"GET_PARAMETER while paused over TCP", false, "GET_PARAMETER", Case::own, true, true},
      {"GET_PARAMETER while paused over UDP", true, "GET_PARAMETER", Case::own, true, true},
      {"GET_PARAMETER naming another session over UDP", true, "GET_PARAMETER", Case::other, false, false},
      {"nothing after SETUP over UDP", true, nullptr, Case::own, false, false},
      // A session all on its connection is carried by it (GStreamer sends nothing while paused).
      {"nothing after SETUP over TCP", false, nullptr, Case::own, false, true},
      {"nothing after PAUSE over TCP", false, nullptr, Case::own, true, true},
      {"nothing after PAUSE over UDP", true, nullptr, Case::own, true, false},
  };
  struct Live {
    std::unique_ptr<Peer> peer;
    std::unique_ptr<asio::ip::udp::socket> rtp;
    std::string session;
    int cseq = 10;
    std::optional<Clock::duration> closed_after;
    Clock::time_point last;  // its last request that the session took
    std::vector<std::string> refusals;
  };
  asio::io_context io;
  std::vector<Live> live(cases.size());
  const std::string url = "rtsp://127.0.0.1/live/keep";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& l = live[i];
    l.peer = std::make_unique<Peer>(loop.port, 1500);
    l.peer->send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_NE(l.peer->reply().find("200 OK"), std::string::npos) << c.name;
    std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    if (c.udp) {
      l.rtp = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      timeval tv{2, 0};
      setsockopt(l.rtp->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const auto port = l.rtp->local_endpoint().port();
      transport = "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
    }
    l.peer->send("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n");
    const auto setup = l.peer->reply();
    ASSERT_NE(setup.find("200 OK"), std::string::npos) << c.name << setup;
    l.session = session_of(setup);
    ASSERT_FALSE(l.session.empty()) << setup;
    if (c.pause_first) {
      l.peer->send("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + l.session + "\r\n\r\n");
      ASSERT_NE(l.peer->reply().find("200 OK"), std::string::npos) << c.name;
      std::this_thread::sleep_for(100ms);
      l.peer->send("PAUSE " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + l.session + "\r\n\r\n");
      // Interleaved media may come before the reply.
      bool paused = false;
      for (int k = 0; k < 400 && !paused; ++k) {
        uint8_t h[4];
        boost::system::error_code ec;
        asio::read(l.peer->s, asio::buffer(h, 1), ec);
        ASSERT_FALSE(ec) << c.name;
        if (h[0] == '$') {
          asio::read(l.peer->s, asio::buffer(h + 1, 3));
          std::vector<uint8_t> skip((h[2] << 8) | h[3]);
          asio::read(l.peer->s, asio::buffer(skip));
          continue;
        }
        std::string rest = l.peer->reply();
        paused = (static_cast<char>(h[0]) + rest).find("CSeq: 4") != std::string::npos;
      }
      ASSERT_TRUE(paused) << c.name;
    }
    l.last = Clock::now();
  }
  // Keep-alives every half second for three time-outs.
  const auto until = Clock::now() + 6s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto& l = live[i];
      if (l.closed_after) continue;
      if (gone(*l.peer)) {
        l.closed_after = Clock::now() - l.last;
        continue;
      }
      const auto& c = cases[i];
      if (!c.method) continue;
      std::string head = std::string(c.method) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++l.cseq) + "\r\n";
      if (c.session == Case::own) head += "Session: " + l.session + ";timeout=2\r\n";
      if (c.session == Case::other) head += "Session: " + std::string(16, 'f') + "\r\n";
      boost::system::error_code ec;
      asio::write(l.peer->s, asio::buffer(head + "\r\n"), ec);
      const auto r = l.peer->reply();
      if (r.empty()) {
        l.closed_after = Clock::now() - l.last;
      } else if (c.session == Case::other) {
        l.refusals.push_back(r.substr(0, r.find("\r\n")));
      } else {
        l.last = Clock::now();
      }
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& l = live[i];
    if (!c.kept) {
      ASSERT_TRUE(l.closed_after) << c.name;
      EXPECT_GE(*l.closed_after, 1500ms) << c.name;
      EXPECT_LT(*l.closed_after, 3500ms) << c.name;
      for (const auto& r : l.refusals) EXPECT_EQ(r, "RTSP/1.0 454 Session Not Found") << c.name;
      continue;
    }
    ASSERT_FALSE(l.closed_after) << c.name << " closed " << std::chrono::duration<double>(*l.closed_after).count()
                                 << " s after its last request";
    // Then PLAY: the session plays.
    l.peer->send("PLAY " + url + " RTSP/1.0\r\nCSeq: 99\r\nSession: " + l.session + "\r\n\r\n");
    if (c.udp) {
      EXPECT_NE(l.peer->reply().find("200 OK"), std::string::npos) << c.name;
      uint8_t pkt[2048];
      boost::system::error_code ec;
      EXPECT_GE(l.rtp->receive(asio::buffer(pkt), 0, ec), 12u) << c.name << " " << ec.message();
    } else {
      // The reply, then interleaved RTP on channel 0.
      std::size_t media = 0;
      bool answered = false;
      for (int k = 0; k < 400 && media < 3; ++k) {
        uint8_t h[4];
        boost::system::error_code ec;
        asio::read(l.peer->s, asio::buffer(h, 1), ec);
        ASSERT_FALSE(ec) << c.name << " " << ec.message();
        if (h[0] != '$') {
          answered = (static_cast<char>(h[0]) + l.peer->reply()).find("200 OK") != std::string::npos;
          continue;
        }
        asio::read(l.peer->s, asio::buffer(h + 1, 3));
        std::vector<uint8_t> pkt((h[2] << 8) | h[3]);
        asio::read(l.peer->s, asio::buffer(pkt));
        media += h[1] == 0;
      }
      EXPECT_TRUE(answered) << c.name;
      EXPECT_GE(media, 3u) << c.name;
    }
  }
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

namespace rtsp_test {
namespace {

// A client that pauses and plays again and again (each start sends the stream from its last key
// frame) gets one start a second, and its starts and stops are written once, then counted.
TEST(RtspLimits, PlayAndPauseOverAndOverStartsOncePerSecond) {
  ostrivel::testing::LogCapture cap;
  Loop loop;
  Source src(*loop.mgr, "live/spam", false);
  Peer p(loop.port, 3000);
  asio::io_context io;
  asio::ip::udp::socket rtp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = rtp.local_endpoint().port();
  p.send("DESCRIBE rtsp://127.0.0.1/live/spam RTSP/1.0\r\nCSeq: 0\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/spam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=" +
         std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    p.send("PLAY rtsp://127.0.0.1/live/spam RTSP/1.0\r\nCSeq: " + std::to_string(10 + 2 * i) + "\r\n\r\n");
    ASSERT_NE(p.reply().find("200 OK"), std::string::npos) << i;
    p.send("PAUSE rtsp://127.0.0.1/live/spam RTSP/1.0\r\nCSeq: " + std::to_string(11 + 2 * i) + "\r\n\r\n");
    ASSERT_NE(p.reply().find("200 OK"), std::string::npos) << i;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2800ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(cap.count("RTSP streaming started for live/spam"), 1u);
}

}  // namespace
}  // namespace rtsp_test
