/*
 * Runs a real RtpHandler on loopback sockets and checks port allocation, the filtering of senders,
 * TCP in both directions, release and the device media budget. A test usually allocates a port,
 * records the device's answer, sends packets from a chosen 127.0.0.x address and then reads the
 * handler's stats. Coroutines are driven on the test's own io_context through `run`, while packets
 * are received on the handler's threads, so what the sockets bring in is polled for with
 * `eventually`. Ports come from one range probed at start, of which the tests use separate
 * offsets.
 */
#include "rtp_handler/rtp_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include <random>
#include <set>
#include <thread>

#include "base/testing/log_capture.hpp"
#include "rtp_handler/tests/fakes.hpp"
#include "session/session_manager.hpp"

using namespace plugin_gb28181;
using namespace plugin_gb28181::rtp_handler;
using namespace gbmedia;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using Buf = std::vector<std::uint8_t>;

namespace {

// A run of 120 ports that nothing holds right now (UDP and TCP on loopback); each test takes
// its own slice of it.
std::uint16_t free_base() {
  // Probed once per process, so later calls return the same base. The highest candidate is 49999,
  // and 49999 + 119 still fits in 16 bits.
  static const std::uint16_t base = [] {
    std::mt19937 rng(std::random_device{}());
    boost::asio::io_context io;
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto b = static_cast<std::uint16_t>(20000 + rng() % 30000);
      bool ok = true;
      for (std::uint16_t p = b; p < b + 120 && ok; ++p) {
        boost::system::error_code ec;
        // Both sockets close at the end of each pass: the probe finds ports free but doesn't
        // reserve them.
        ip::udp::socket u(io);
        u.open(ip::udp::v4(), ec);
        // Overwrites the result of `open`, which loses nothing, as binding a socket that failed to
        // open fails too.
        u.bind(ip::udp::endpoint(ip::address_v4::loopback(), p), ec);
        if (ec) ok = false;
        ip::tcp::acceptor a(io);
        a.open(ip::tcp::v4(), ec);
        a.bind(ip::tcp::endpoint(ip::address_v4::loopback(), p), ec);
        if (ec) ok = false;
      }
      if (ok) return b;
    }
    return std::uint16_t{47100};
  }();
  return base;
}
// Offsets up to 118 are in use. A new test needs an offset of its own below 120, since nothing
// beyond that was probed.
const std::uint16_t kBase = free_base();

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<session::SessionManager> sessions = std::make_shared<session::SessionManager>();
  std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
  std::shared_ptr<sip::MemoryDeviceRegistry> devices = std::make_shared<sip::MemoryDeviceRegistry>();
  ostrivel::async::CancellationToken shutdown;
  std::shared_ptr<RtpHandler> rtp;

  Fixture(std::uint16_t min, std::uint16_t max, RtpHandlerOptions o = {}) {
    // The thread count and bind address are set here whatever options a test passes in; the other
    // options are kept.
    o.threads = 2;
    o.bind_address = ip::address_v4::loopback();
    sessions->set_devices(devices);
    rtp = RtpHandler::create(sessions, streams, min, max, shutdown, o).value();
  }
  std::uint16_t allocate(const std::string& id, sip::MediaTransport t = sip::MediaTransport::Udp) {
    auto r = run(io, rtp->allocate_port(id, t));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    // 0 stands for a failure, but it is also the successful answer for TcpActive, which has no
    // port; the expectation above tells the two apart.
    return r ? *r : 0;
  }
  // The device answered from `rtp_ip`; its SIP address is 127.0.0.9.
  void answered(const std::string& id, const char* rtp_ip) {
    sip::GbDevice d;
    // The part before the first underscore: "dev_1" gives "dev".
    d.device_id = id.substr(0, id.find('_'));
    d.sip_addr = sip::Endpoint(ip::make_address("127.0.0.9"), 5060);
    devices->register_device(d);
    sip::MediaSession s;
    s.call_id = id;
    s.device_id = d.device_id;
    s.channel_id = "chan";
    s.stream_path = "gb28181/" + d.device_id + "/chan";
    // The senders in these tests bind a port the system picks, not 40000, so acceptance rests on
    // the address alone.
    s.rtp_addr = sip::Endpoint(ip::make_address(rtp_ip), 40000);
    sessions->create_session(s);
    EXPECT_TRUE(sessions->activate_session(id, std::make_shared<LockedFake>()));
  }
};

// One RTP packet carrying a whole access unit in PS, marker set.
Buf rtp_packet(std::uint16_t seq, std::uint64_t pts) {
  // A start code followed by an IDR slice (0x65, type 5).
  const Buf es = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  Buf ps = cat({pack_header(), pes(0xE0, pts, {}, es)});
  // RTP video and PES timestamps both run at 90 kHz, so the low 32 bits of the PTS serve
  // unchanged.
  const auto ts = static_cast<std::uint32_t>(pts);
  // Version 2 without extension or CSRC entries, then the marker bit with payload type 96.
  // Sequence number, timestamp and SSRC are big-endian; the SSRC is the same in every packet.
  Buf out = {0x80, 0x80 | 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
             static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16), static_cast<std::uint8_t>(ts >> 8),
             static_cast<std::uint8_t>(ts), 0, 0, 0x12, 0x34};
  out.insert(out.end(), ps.begin(), ps.end());
  return out;
}

void send_udp(const char* from, std::uint16_t port, int count) {
  boost::asio::io_context io;
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address(from), 0));
  for (int i = 0; i < count; ++i) {
    // Steps of 3600 ticks are 40 ms, so five packets run from 9000 to 23400. Each call starts
    // again at sequence number 0.
    auto p = rtp_packet(static_cast<std::uint16_t>(i), 9000 + 3600u * static_cast<unsigned>(i));
    s.send_to(boost::asio::buffer(p), ip::udp::endpoint(ip::address_v4::loopback(), port));
  }
}

}  // namespace

TEST(RtpHandler, CreateRefusesEmptyOrInvertedRanges) {
  auto sm = std::make_shared<session::SessionManager>();
  ostrivel::async::CancellationToken t;
  // A minimum of 0 is refused even though 0 to 10 is not inverted; the last line shows that a
  // range of a single port is valid.
  EXPECT_FALSE(RtpHandler::create(sm, nullptr, 0, 10, t));
  EXPECT_FALSE(RtpHandler::create(sm, nullptr, 20001, 20000, t));
  EXPECT_TRUE(RtpHandler::create(sm, nullptr, 20000, 20000, t));
}

TEST(RtpHandler, PortsRotateThroughTheRangeAndAreNeverShared) {
  // Three ports, so that both the wrap and exhaustion are reached in a few allocations.
  Fixture fx(kBase, kBase + 2);
  EXPECT_EQ(fx.allocate("a_1"), kBase);
  EXPECT_EQ(fx.allocate("b_1", sip::MediaTransport::TcpPassive), kBase + 1);
  EXPECT_EQ(fx.allocate("a_1"), kBase);  // the same session keeps its port
  // Frees the first port while the cursor already stands at the third, which is why c_1 doesn't
  // get the freed one back.
  run(fx.io, fx.rtp->release_session("a_1"));
  EXPECT_EQ(fx.allocate("c_1"), kBase + 2);  // the cursor only moves forward
  EXPECT_EQ(fx.allocate("d_1"), kBase);      // then wraps
  // b_1, c_1 and d_1 now hold all three ports.
  auto full = run(fx.io, fx.rtp->allocate_port("e_1", sip::MediaTransport::Udp));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "internal error: No available RTP ports in configured range");
  EXPECT_EQ(fx.rtp->allocated_ports(), 3u);
  // Succeeds although the range is full, and leaves the count at 3.
  EXPECT_EQ(fx.allocate("f_1", sip::MediaTransport::TcpActive), 0);  // takes no port
  EXPECT_EQ(fx.rtp->allocated_ports(), 3u);
  run(fx.io, fx.rtp->stop());
  EXPECT_EQ(fx.rtp->allocated_ports(), 0u);
  EXPECT_EQ(fx.rtp->receivers(), 0u);
}

TEST(RtpHandler, APortHeldElsewhereIsSkipped) {
  boost::asio::io_context other;
  // Holds the first port for the whole test. The handler must move on to the next port when
  // binding fails, not report an error.
  ip::udp::socket held(other, ip::udp::endpoint(ip::address_v4::loopback(), kBase + 10));
  Fixture fx(kBase + 10, kBase + 12);
  EXPECT_EQ(fx.allocate("a_1"), kBase + 11);
  EXPECT_EQ(fx.allocate("b_1"), kBase + 12);
}

TEST(RtpHandler, ConcurrentAllocationsGetDistinctPorts) {
  // Exactly 40 ports for 4 threads of 10 allocations each, so the range is used up and a single
  // port lost on the way would make an allocation fail.
  Fixture fx(kBase + 20, kBase + 59);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::multiset<std::uint16_t> got;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread drives its coroutines on its own context; only the handler is shared.
      boost::asio::io_context io;
      for (int i = 0; i < 10; ++i) {
        auto r = run(io, fx.rtp->allocate_port(fmt::format("s{}_{}", t, i), sip::MediaTransport::Udp));
        // Taken after the allocation has finished, so it guards `got` without making the
        // allocations take turns.
        std::lock_guard l(mu);
        if (r) got.insert(*r);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A failed allocation is not inserted and would show here. A port given out twice counts twice
  // in the multiset but once in the set below.
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(std::set<std::uint16_t>(got.begin(), got.end()).size(), 40u);
}

TEST(RtpHandler, MediaIsTakenOnlyFromTheDeviceAddresses) {
  struct Case {
    const char* name;
    const char* answered_ip;  // c= of the answer; nullptr: no session yet
    const char* sender;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"from the answer's address", "127.0.0.2", "127.0.0.2", true},
      {"from the SIP address", "127.0.0.2", "127.0.0.9", true},
      {"from a stranger", "127.0.0.2", "127.0.0.5", false},
      {"before the answer, from a stranger", nullptr, "127.0.0.5", false},
  };
  std::uint16_t base = kBase + 70;
  for (const auto& c : cases) {
    // A range of one port per case, each on the next port, so cases don't share a socket.
    Fixture fx(base, base);
    ++base;
    auto port = fx.allocate("dev_1");
    // Without this call neither a session nor a device is known, so there is no address to accept
    // from and the packets are refused.
    if (c.answered_ip) fx.answered("dev_1", c.answered_ip);
    send_udp(c.sender, port, 5);
    ASSERT_TRUE(eventually([&] {
      auto s = fx.rtp->stats("dev_1");
      // Waiting for the sum ends the wait whichever way the packets were judged; the exact split
      // is checked afterwards.
      return s && s->packets + s->refused == 5;
    })) << c.name;
    auto s = *fx.rtp->stats("dev_1");
    EXPECT_EQ(s.packets, c.accepted ? 5u : 0u) << c.name;
    EXPECT_EQ(s.refused, c.accepted ? 0u : 5u) << c.name;
    // Marker-ended access units each become a frame.
    EXPECT_EQ(s.frames, c.accepted ? 5u : 0u) << c.name;
  }
}

// Packets from a stranger, for as long as they come, write their line once, then are counted.
TEST(RtpHandler, AStrangersPacketsWriteOneLine) {
  // Created before the handler, so its log lines are captured from the start.
  ostrivel::testing::LogCapture cap;
  Fixture fx(kBase + 78, kBase + 78);
  auto port = fx.allocate("dev_1");
  fx.answered("dev_1", "127.0.0.2");
  // Sends 1500 packets while the wait below needs only 1001, so up to 499 may be lost to a full
  // socket buffer. The pauses let the receiver catch up.
  for (int i = 0; i < 15; ++i) {
    send_udp("127.0.0.5", port, 100);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return fx.rtp->stats("dev_1")->refused >= 1001; }));
  std::size_t lines = 0;
  for (const auto& l : cap.lines()) lines += l.find("not the device's address") != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 1u);
}

TEST(RtpHandler, MalformedPacketsAreCountedAndTheNextIsHandled) {
  Fixture fx(kBase + 80, kBase + 80);
  auto port = fx.allocate("dev_1");
  fx.answered("dev_1", "127.0.0.1");
  boost::asio::io_context io;
  ip::udp::socket s(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  // Twelve bytes of 0x80 read as a bare RTP header, version 2 with no CSRC entries, and no payload
  // behind it.
  Buf empty(12, 0x80);
  s.send_to(boost::asio::buffer(empty), ip::udp::endpoint(ip::address_v4::loopback(), port));
  auto good = rtp_packet(1, 9000);
  s.send_to(boost::asio::buffer(good), ip::udp::endpoint(ip::address_v4::loopback(), port));
  // Both datagrams leave one socket, the bad one first, so once the good one is counted the
  // malformed count can be read without polling. It also shows that a malformed packet is not
  // counted in `packets`.
  ASSERT_TRUE(eventually([&] { return fx.rtp->stats("dev_1")->packets == 1; }));
  EXPECT_EQ(fx.rtp->stats("dev_1")->malformed, 1u);
}

TEST(RtpHandler, SilentAllocationsWithoutSessionAreReleased) {
  // The handler's clock reads this shared value, so the test moves minutes ahead without sleeping.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  RtpHandlerOptions o;
  o.now = [now] { return *now; };
  Fixture fx(kBase + 90, kBase + 92, o);
  fx.allocate("lost_1");      // its INVITE was never answered
  fx.allocate("answered_1");  // a session record: the session monitor's to end
  fx.answered("answered_1", "127.0.0.1");
  *now += 299s;
  // At 299 s of silence nothing is released; at 301 s the allocation without a session is.
  EXPECT_TRUE(run(fx.io, fx.rtp->release_silent()).empty());
  *now += 2s;
  EXPECT_EQ(run(fx.io, fx.rtp->release_silent()), std::vector<std::string>{"lost_1"});
  // answered_1 was just as silent but has a session record, so it keeps its port.
  EXPECT_EQ(fx.rtp->allocated_ports(), 1u);
  EXPECT_FALSE(fx.rtp->port_of("lost_1"));
}

TEST(RtpHandler, SessionExpiryReleasesItsPort) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Fixture fx(kBase + 95, kBase + 95);
  // Replaces the fixture's session manager with one on the test's clock. The fixture's handler was
  // created with the former one, so a second handler is needed; it can use the same port because
  // the first has allocated nothing.
  fx.sessions = std::make_shared<session::SessionManager>([now] { return *now; });
  auto rtp = RtpHandler::create(fx.sessions, fx.streams, kBase + 95, kBase + 95, fx.shutdown).value();
  std::weak_ptr<RtpHandler> weak = rtp;
  // The weak pointer keeps the listener from holding the handler alive; once the handler is gone
  // the listener does nothing. While a release runs, `r` keeps the handler alive, and `id` is
  // taken by value so that the coroutine owns it.
  fx.sessions->set_expiry_listener([weak](std::string id) -> boost::asio::awaitable<void> {
    if (auto r = weak.lock()) co_await r->release_session(id);
  });
  ASSERT_TRUE(run(fx.io, rtp->allocate_port("dev_1", sip::MediaTransport::Udp)));
  sip::MediaSession s;
  s.call_id = "dev_1";
  s.device_id = "dev";
  fx.sessions->create_session(s);
  *now += 301s;
  // The session is 301 s old, so it expires, and the listener has released its port by the time
  // this returns.
  EXPECT_EQ(run(fx.io, fx.sessions->expire_idle()).size(), 1u);
  EXPECT_EQ(rtp->allocated_ports(), 0u);
  // The range has one port, so this succeeds only if dev_1 really gave it up.
  EXPECT_TRUE(run(fx.io, rtp->allocate_port("dev_2", sip::MediaTransport::Udp)));
}

// A TCP passive port turns strangers away and keeps listening for its device, also after the
// device's first connection has ended.
TEST(RtpHandler, TcpPassiveServesOnlyItsDeviceAndKeepsListening) {
  Fixture fx(kBase + 100, kBase + 100);
  auto port = fx.allocate("dev_1", sip::MediaTransport::TcpPassive);
  fx.answered("dev_1", "127.0.0.2");
  auto connect_and_send = [&](const char* from, int packets) {
    boost::asio::io_context io;
    ip::tcp::socket s(io);
    s.open(ip::tcp::v4());
    // Binding before connecting chooses the source address, which is what the handler judges.
    s.bind(ip::tcp::endpoint(ip::make_address(from), 0));
    s.connect(ip::tcp::endpoint(ip::address_v4::loopback(), port));
    Buf out;
    for (int i = 0; i < packets; ++i) {
      auto p = rtp_packet(static_cast<std::uint16_t>(i), 9000 + 3600u * static_cast<unsigned>(i));
      // RFC 4571 framing: each packet is preceded by its length in two bytes, high byte first.
      out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(p.size()));
      out.insert(out.end(), p.begin(), p.end());
    }
    boost::system::error_code ec;
    // Errors are ignored here and below, as the server may close a stranger's connection while it
    // is still writing.
    boost::asio::write(s, boost::asio::buffer(out), ec);
    // Ends the sending side, so the server sees the end of the stream after the last packet;
    // without it the read below could wait forever on an accepted connection.
    s.shutdown(ip::tcp::socket::shutdown_send, ec);
    // Wait until the server closes its side (done with us).
    std::array<char, 16> sink;
    s.read_some(boost::asio::buffer(sink), ec);
  };
  connect_and_send("127.0.0.5", 3);
  EXPECT_FALSE(fx.rtp->is_tcp_connected("dev_1"));
  EXPECT_EQ(fx.rtp->stats("dev_1")->packets, 0u);
  connect_and_send("127.0.0.2", 3);
  ASSERT_TRUE(eventually([&] { return fx.rtp->stats("dev_1")->packets == 3; }));
  EXPECT_TRUE(fx.rtp->is_tcp_connected("dev_1"));
  // The counters carry on across connections: 3 packets from the first and 2 from this one make 5.
  connect_and_send("127.0.0.2", 2);  // the device comes back
  ASSERT_TRUE(eventually([&] { return fx.rtp->stats("dev_1")->packets == 5; }));
  // The stranger's connection counts as one refusal, not one for each of its three packets.
  EXPECT_EQ(fx.rtp->stats("dev_1")->refused, 1u);
}

TEST(RtpHandler, TcpActiveConnectsToTheDevice) {
  Fixture fx(kBase + 110, kBase + 110);
  boost::asio::io_context dev_io;
  // The test plays the device. It listens before the handler connects, on a port the system picks,
  // which is read back on the next line.
  ip::tcp::acceptor device(dev_io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const auto dev_port = device.local_endpoint().port();
  EXPECT_EQ(fx.allocate("dev_1", sip::MediaTransport::TcpActive), 0);
  fx.answered("dev_1", "127.0.0.1");
  fx.rtp->start_tcp_active_receiver("dev_1", sip::Endpoint(ip::address_v4::loopback(), dev_port));
  // The connection may be made before this call; the listening socket queues it until then.
  ip::tcp::socket s = device.accept();
  Buf out;
  for (int i = 0; i < 4; ++i) {
    auto p = rtp_packet(static_cast<std::uint16_t>(i), 9000 + 3600u * static_cast<unsigned>(i));
    out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  // An RFC 4571 length of 0 ends the connection after the frames before it.
  out.insert(out.end(), {0, 0});
  boost::asio::write(s, boost::asio::buffer(out));
  ASSERT_TRUE(eventually([&] { return fx.rtp->stats("dev_1")->packets == 4; }));
  // The receiver ends with its connection, but the stats stay readable until the session is
  // released, as the lines below show.
  ASSERT_TRUE(eventually([&] { return fx.rtp->receivers() == 0; }));
  run(fx.io, fx.rtp->release_session("dev_1"));
  EXPECT_FALSE(fx.rtp->stats("dev_1"));
}

// A device's own INVITE makes no session record: its port takes media from the INVITE's address.
TEST(RtpHandler, APortGivenToAnAddressTakesItsMediaOnly) {
  Fixture fx(kBase + 112, kBase + 112);
  // The address is given at allocation, so neither a device nor a session is registered here,
  // unlike in the tests that call `answered`.
  auto a = run(fx.io, fx.rtp->allocate_port_from("device-invite:c1", sip::MediaTransport::Udp,
                                                 ip::make_address("127.0.0.90")));
  ASSERT_TRUE(a);
  send_udp("127.0.0.90", *a, 5);
  send_udp("127.0.0.91", *a, 3);
  // 5 packets from the given address and 3 from its neighbour make 8.
  ASSERT_TRUE(eventually([&] {
    auto s = fx.rtp->stats("device-invite:c1");
    return s && s->packets + s->refused == 8;
  }));
  auto s = *fx.rtp->stats("device-invite:c1");
  EXPECT_EQ(s.packets, 5u);
  EXPECT_EQ(s.refused, 3u);
  EXPECT_EQ(s.frames, 5u);
}

namespace {
// With `start`, a PS pack and a video PES that starts a key frame and never ends; then `pieces`
// RTP packets of 30000 bytes without a start code. Numbered from `seq`.
void send_endless_frame(const char* from, std::uint16_t port, std::uint16_t seq, int pieces, bool start) {
  boost::asio::io_context io;
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address(from), 0));
  // Room for many 30000-byte datagrams at once. A lost datagram would keep the callers from
  // reaching their exact packet counts.
  s.set_option(boost::asio::socket_base::send_buffer_size(4 << 20));
  auto send = [&](const Buf& payload) {
    // The marker bit is clear and the timestamp stays at 0x2328, which is 9000, in every packet.
    // Neither a marker nor a new timestamp therefore ends the access unit.
    Buf out = {0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x23, 0x28,
               0, 0, 0x12, 0x34};
    ++seq;
    out.insert(out.end(), payload.begin(), payload.end());
    s.send_to(boost::asio::buffer(out), ip::udp::endpoint(ip::address_v4::loopback(), port));
  };
  if (start) send(cat({pack_header(), pes(0xE0, 9000, {}, {0, 0, 0, 1, 0x65, 0x88, 0x84}, true)}));
  // Holds no 0, 0, 1 sequence, so the demultiplexer finds no start code and the bytes belong to
  // the open unit.
  const Buf filler(30000, 0xAB);
  for (int i = 1; i <= pieces; ++i) {
    send(filler);
    // A short rest after every second packet lets the receiver keep up.
    if (i % 2 == 0) std::this_thread::sleep_for(1ms);
  }
}
}  // namespace

// What a device's own session holds for reassembly is held of the devices' budget, within its
// address's share; past the share the access unit goes and so does what it held, and a released
// session gives back the rest. A session the server asked for holds nothing of it.
TEST(RtpHandler, DeviceSessionsHoldOfTheDeviceMediaBudget) {
  RtpHandlerOptions o;
  // A total of 1000000 bytes with at most 400000 for one address. The first 10 pieces of 30000 fit
  // in the share; 20 pieces, 600000 bytes, do not.
  o.device_media = {1000000, 400000};
  Fixture fx(kBase + 113, kBase + 115, o);
  const auto& budget = fx.rtp->device_media_budget();
  ASSERT_TRUE(budget);
  auto own = run(fx.io, fx.rtp->allocate_port_from("device-invite:c2", sip::MediaTransport::Udp,
                                                   ip::make_address("127.0.0.92")));
  ASSERT_TRUE(own);
  // Allocated without an address and then answered: this is the session the server asked for,
  // which must not draw on the budget.
  const auto asked = fx.allocate("34020000001320000093_chan");
  fx.answered("34020000001320000093_chan", "127.0.0.93");
  auto packets = [&](const std::string& id) {
    auto st = fx.rtp->stats(id);
    return st ? st->packets : 0;
  };
  // 300 kB of one access unit each.
  send_endless_frame("127.0.0.92", *own, 0, 10, true);
  send_endless_frame("127.0.0.93", asked, 0, 10, true);
  // 11 is the starting packet and ten pieces.
  ASSERT_TRUE(eventually([&] { return packets("device-invite:c2") == 11 && packets("34020000001320000093_chan") == 11; }));
  EXPECT_GE(budget->held_by("127.0.0.92"), 300000u);
  EXPECT_LE(budget->held_by("127.0.0.92"), 400000u);
  EXPECT_EQ(budget->held_by("127.0.0.93"), 0u);
  // The budget's whole use is the device's own session, so the other one is not charged under some
  // other key either.
  EXPECT_EQ(budget->in_use(), budget->held_by("127.0.0.92"));
  // 300 kB more of it: past the share.
  send_endless_frame("127.0.0.92", *own, 11, 10, false);
  ASSERT_TRUE(eventually([&] { return packets("device-invite:c2") == 21; }));
  // What stays is the demultiplexer's room for the next packet.
  EXPECT_LE(budget->in_use(), 64u * 1024);
  // The budget is polled afterwards, not read at once, since the receiver may give back its last
  // bytes after the release has returned.
  run(fx.io, fx.rtp->release_session("device-invite:c2"));
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
}

// At the total, a newcomer's unit takes the room of the address holding the most: that session
// is told on its own loop (it need send nothing more) and gives its unit back there.
TEST(RtpHandler, AtTheTotalTheAddressHoldingTheMostGivesWayOnItsOwnLoop) {
  RtpHandlerOptions o;
  // Here one address may hold 700000, so 600000 stays within the share and only the total of
  // 1000000 can be exceeded.
  o.device_media = {1000000, 700000};
  Fixture fx(kBase + 117, kBase + 118, o);
  const auto& budget = fx.rtp->device_media_budget();
  ASSERT_TRUE(budget);
  auto a = run(fx.io, fx.rtp->allocate_port_from("device-invite:a", sip::MediaTransport::Udp, ip::make_address("127.0.0.94")));
  auto b = run(fx.io, fx.rtp->allocate_port_from("device-invite:b", sip::MediaTransport::Udp, ip::make_address("127.0.0.95")));
  ASSERT_TRUE(a && b);
  auto packets = [&](const std::string& id) {
    auto st = fx.rtp->stats(id);
    return st ? st->packets : 0;
  };
  // 600 kB of a unit that never ends: the address's share, most of the total.
  send_endless_frame("127.0.0.94", *a, 0, 20, true);
  ASSERT_TRUE(eventually([&] { return packets("device-invite:a") == 21; }));
  const auto held_a = budget->held_by("127.0.0.94");
  EXPECT_GE(held_a, 600000u);
  // Another address's unit: 450 kB, past what the total has left.
  send_endless_frame("127.0.0.95", *b, 0, 15, true);
  ASSERT_TRUE(eventually([&] { return packets("device-invite:b") == 16; }));
  EXPECT_GE(budget->given_way(), 1u);
  // The newcomer keeps its whole unit; it is not the one cut short.
  EXPECT_GE(budget->held_by("127.0.0.95"), 450000u);
  // Polled because the first session gives its unit back on its own loop, which may happen after
  // the newcomer's packets were counted. It sends nothing more itself.
  EXPECT_TRUE(eventually([&] { return budget->held_by("127.0.0.94") <= 128u * 1024; }));
  EXPECT_LE(budget->in_use(), 1000000u);
  run(fx.io, fx.rtp->release_session("device-invite:a"));
  run(fx.io, fx.rtp->release_session("device-invite:b"));
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
}

TEST(RtpHandler, ADeviceMediaBudgetOfNothingIsNone) {
  RtpHandlerOptions o;
  // With both limits at zero there is no budget object at all, so callers have to check the result
  // before using it, as the tests above do.
  o.device_media = {0, 0};
  Fixture fx(kBase + 116, kBase + 116, o);
  EXPECT_FALSE(fx.rtp->device_media_budget());
}
