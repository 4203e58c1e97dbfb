#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "quic/admission.hpp"
#include "quic/server.hpp"
#include "quic/tls.hpp"
#include "probe_client.hpp"

namespace ostrivel::quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

TEST(QuicAdmission, DecisionTable) {
  const auto a = asio::ip::make_address("127.0.0.1");
  const auto b = asio::ip::make_address("::1");
  struct Case {
    std::size_t from_a, from_b;  // pending before the new attempt from `a`
    bool validated;
    Admission want;
  };
  // Limits: 6 in all, 3 per address, Retry from 4 pending on.
  const Case cases[] = {
      {0, 0, false, Admission::Accept},
      {2, 1, false, Admission::Accept},
      {3, 0, false, Admission::Drop},   // the address is at its cap
      {3, 0, true, Admission::Drop},    // a validated address is still capped
      {2, 2, false, Admission::Retry},  // 4 pending: prove the address first
      {2, 2, true, Admission::Accept},
      {2, 3, true, Admission::Accept},
      {2, 4, true, Admission::Drop},    // 6 in all
      {0, 6, false, Admission::Drop},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    HandshakeAdmission adm({6, 3, 4});
    for (std::size_t k = 0; k < cases[i].from_a; ++k) adm.started(a);
    for (std::size_t k = 0; k < cases[i].from_b; ++k) adm.started(b);
    EXPECT_EQ(adm.decide(a, cases[i].validated), cases[i].want) << i;
  }
}

TEST(QuicAdmission, SettledGivesThePlaceBack) {
  const auto a = asio::ip::make_address("10.0.0.1");
  HandshakeAdmission adm({2, 2, 2});
  adm.started(a);
  adm.started(a);
  EXPECT_EQ(adm.decide(a, true), Admission::Drop);
  adm.settled(a);
  EXPECT_EQ(adm.pending_from(a), 1u);
  EXPECT_EQ(adm.decide(a, true), Admission::Accept);
  adm.settled(a);
  EXPECT_EQ(adm.pending(), 0u);
  EXPECT_EQ(adm.addresses(), 0u);  // no entry left behind for an address gone quiet
}

TEST(QuicAdmission, ConnectionCapsComeFirst) {
  const auto a = asio::ip::make_address("127.0.0.1");
  const auto b = asio::ip::make_address("127.0.0.2");
  AdmissionLimits limits{64, 64, 64, 4, 2};
  HandshakeAdmission adm(limits);
  adm.opened(a);
  EXPECT_EQ(adm.decide(a, false), Admission::Accept);
  adm.opened(a);
  EXPECT_EQ(adm.decide(a, true), Admission::Refuse);  // a validated address too
  EXPECT_EQ(adm.decide(b, false), Admission::Accept);
  adm.opened(b);
  adm.opened(b);
  EXPECT_EQ(adm.decide(asio::ip::make_address("127.0.0.3"), false), Admission::Refuse);  // 4 in all
  adm.closed(a);
  EXPECT_EQ(adm.decide(a, false), Admission::Accept);
  adm.closed(a);
  adm.closed(b);
  adm.closed(b);
  EXPECT_EQ(adm.open(), 0u);
  EXPECT_EQ(adm.addresses(), 0u);
}

// A server endpoint on loopback and clients driven by hand, all on one io_context.
class QuicEndpoint : public ::testing::Test {
 protected:
  void start(TransportSettings settings) {
    auto made = generate_self_signed({"localhost"});
    ASSERT_TRUE(made);
    auto tls = make_server_tls(made.value().cert_der, made.value().key_der, KeyForm::Pkcs8);
    ASSERT_TRUE(tls);
    auto bound = Server::bind(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                              std::move(tls).value(), stop, settings);
    ASSERT_TRUE(bound);
    server = std::move(bound).value();
    // Every attempt is handshaken in a task of its own, as the application does.
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  // The server goes with the fixture, after the io_context has stopped running: the accept loop
  // waits in it until then.
  void TearDown() override {
    stop.cancel();
    io.run_for(200ms);
  }

  asio::awaitable<void> accept_loop() {
    auto* s = server.get();
    while (s) {
      auto conn = co_await s->accept();
      if (!conn) break;
      asio::co_spawn(io, handshake(std::move(conn)), asio::detached);
    }
  }
  asio::awaitable<void> handshake(std::unique_ptr<Connection> conn) {
    auto r = co_await conn->handshake();
    if (r) ++handshaken;
    else ++failed;
  }

  // One client socket on a loopback address of its own choosing.
  udp::socket open_from(const char* address) {
    udp::socket s(io);
    s.open(udp::v4());
    s.bind(udp::endpoint(asio::ip::make_address(address), 0));
    s.non_blocking(true);
    return s;
  }
  std::unique_ptr<testing::ProbeClient> client_on(const udp::socket& s) {
    auto local = s.local_endpoint();
    auto remote = server->local_endpoint();
    return std::make_unique<testing::ProbeClient>(local.data(), local.size(), remote.data(), remote.size());
  }
  // Sends what the client has, lets the server run, feeds back what came, until `done` or time.
  template <typename Done>
  void drive(testing::ProbeClient& c, udp::socket& s, Done done, std::chrono::milliseconds limit = 3000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buf(65536);
    while (!done() && c.ok() && std::chrono::steady_clock::now() < until) {
      for (const auto& d : c.write()) s.send_to(asio::buffer(d), server->local_endpoint());
      io.run_for(10ms);
      boost::system::error_code ec;
      udp::endpoint from;
      for (;;) {
        auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        c.read(buf.data(), n);
      }
    }
  }
  // The first Initial of `n` fresh clients, sent from `s` and never followed up.
  void flood(udp::socket& s, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = client_on(s);
      for (const auto& d : c->write()) s.send_to(asio::buffer(d), server->local_endpoint());
      if (i % 16 == 15) io.run_for(5ms);
    }
    io.run_for(50ms);
  }
  EndpointStats stats() { return server->stats(); }

  asio::io_context io;
  async::CancellationToken stop;
  std::unique_ptr<Server> server;
  int handshaken = 0;
  int failed = 0;
};

TEST_F(QuicEndpoint, PendingHandshakesCappedPerAddressAndInAll) {
  TransportSettings st;
  st.admission = {10, 4, 1000};
  start(st);
  auto one = open_from("127.0.0.1");
  flood(one, 30);
  EXPECT_EQ(stats().pending_handshakes, 4u);
  EXPECT_EQ(stats().dropped_initials, 26u);
  // Other sources fill the rest of the room, and no more.
  std::vector<udp::socket> others;
  for (const char* a : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    others.push_back(open_from(a));
    flood(others.back(), 5);
  }
  EXPECT_EQ(stats().pending_handshakes, 10u);
  EXPECT_EQ(stats().connections, 10u);
  // A real client from a fresh address is turned away while the room is full.
  auto late = open_from("127.0.0.5");
  auto c = client_on(late);
  drive(*c, late, [&] { return c->established(); }, 300ms);
  EXPECT_FALSE(c->established());
}

TEST_F(QuicEndpoint, AttemptsThatNeverFinishLeaveNothingBehind) {
  TransportSettings st;
  st.handshake_timeout = 300ms;
  st.admission = {64, 64, 1000};
  start(st);
  auto s = open_from("127.0.0.1");
  flood(s, 40);
  EXPECT_EQ(stats().pending_handshakes, 40u);
  io.run_for(1500ms);
  EXPECT_EQ(stats().pending_handshakes, 0u);
  EXPECT_EQ(stats().connections, 0u);
  EXPECT_EQ(stats().objects, 0u);  // really freed: no handle, timer or id map keeps one
  EXPECT_EQ(failed, 40);
  // The places are free again.
  auto c = client_on(s);
  drive(*c, s, [&] { return handshaken == 1; });
  EXPECT_TRUE(c->established());
  EXPECT_EQ(stats().pending_handshakes, 0u);
}

TEST_F(QuicEndpoint, RetryAboveTheMarkThenTheValidatedClientIsServed) {
  TransportSettings st;
  st.admission = {64, 64, 0};  // every attempt proves its address first
  start(st);
  auto s = open_from("127.0.0.1");
  // Forged Initials that never answer the Retry cost nothing.
  flood(s, 50);
  EXPECT_EQ(stats().retries_sent, 50u);
  EXPECT_EQ(stats().pending_handshakes, 0u);
  EXPECT_EQ(stats().objects, 0u);
  auto c = client_on(s);
  drive(*c, s, [&] { return handshaken == 1; });
  EXPECT_TRUE(c->retried());
  EXPECT_TRUE(c->established());
  EXPECT_EQ(handshaken, 1);
  EXPECT_EQ(stats().retries_sent, 51u);
}

TEST_F(QuicEndpoint, RetryTokenOfAnotherAddressIsRefused) {
  TransportSettings st;
  st.admission = {64, 64, 0};
  start(st);
  auto a = open_from("127.0.0.1");
  auto b = open_from("127.0.0.2");
  // The client's Retry arrives at `a`; its answer (with the token) leaves from `b`.
  auto c = client_on(a);
  std::vector<std::uint8_t> buf(65536);
  for (const auto& d : c->write()) a.send_to(asio::buffer(d), server->local_endpoint());
  io.run_for(50ms);
  udp::endpoint from;
  boost::system::error_code ec;
  auto n = a.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec);
  c->read(buf.data(), n);
  ASSERT_TRUE(c->retried());
  for (const auto& d : c->write()) b.send_to(asio::buffer(d), server->local_endpoint());
  io.run_for(50ms);
  EXPECT_EQ(stats().connections, 0u);
  EXPECT_EQ(stats().dropped_initials, 1u);
}

// What no QUIC packet can be (empty, one byte, a short header shorter than our ids, a long header
// cut inside its ids or with an id past 20 bytes) is dropped before the library sees it, and the
// loop goes on serving: the next client is handshaken.
TEST_F(QuicEndpoint, DatagramsThatCannotBePacketsAreDroppedAndTheLoopGoesOn) {
  start(TransportSettings{});
  auto s = open_from("127.0.0.1");
  const std::vector<std::vector<std::uint8_t>> junk = {
      {}, {0x00}, {0xc0}, {0x40, 1, 2, 3, 4, 5, 6}, {0xc0, 0, 0, 0, 1, 8, 1, 2}, {0xc0, 0, 0, 0, 1, 21}, {}};
  for (const auto& d : junk) s.send_to(asio::buffer(d), server->local_endpoint());
  io.run_for(50ms);
  EXPECT_EQ(stats().connections, 0u);
  EXPECT_EQ(stats().dropped_initials, 0u);  // nothing was taken for an attempt
  auto c = client_on(s);
  drive(*c, s, [&] { return handshaken == 1; });
  EXPECT_TRUE(c->established());
}

}  // namespace
}  // namespace ostrivel::quic
