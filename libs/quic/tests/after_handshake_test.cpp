#include <gtest/gtest.h>

#include <string>

#include "after_handshake_rig.hpp"
#include "quic/crypto_guard.hpp"

namespace ostrivel::quic {
namespace {

using testing::AfterHandshakeRig;
using testing::Bytes;
using testing::crypto_frame;
using testing::tls_message;

constexpr std::uint64_t kUnexpectedMessage = 0x10a;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a client may put in 1-RTT CRYPTO frames after a genuine handshake: nothing at all, and a
// KeyUpdate least of all; each closes the connection with 0x10a and the endpoint serves on.
TEST(QuicAfterHandshake, CryptoDataClosesTheConnection) {
  AfterHandshakeRig rig;
  ASSERT_TRUE(rig.ok());
  const Bytes key_update = tls_message(24, {0x00});
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
  };
  std::vector<Case> cases = {
      {"KeyUpdate", {crypto_frame(0, key_update)}},
      {"KeyUpdate, update requested", {crypto_frame(0, tls_message(24, {0x01}))}},
      {"two KeyUpdates in one frame", {crypto_frame(0, cat(key_update, key_update))}},
      {"KeyUpdate cut over two frames", {cat(crypto_frame(0, {0x18, 0x00}), crypto_frame(2, {0x00, 0x01, 0x00}))}},
      {"KeyUpdate cut over two packets", {crypto_frame(0, {0x18}), crypto_frame(1, {0x00, 0x00, 0x01, 0x00})}},
  };
  for (int type = 0; type < 256; ++type)
    cases.push_back({"TLS message type " + std::to_string(type),
                     {crypto_frame(0, tls_message(static_cast<std::uint8_t>(type), Bytes(32, 0x00)))}});
  for (const auto& c : cases) {
    auto peer = rig.connect();
    ASSERT_TRUE(peer) << c.name << ": no handshake";
    EXPECT_EQ(rig.exchange(*peer, c.packets), kUnexpectedMessage) << c.name;
  }
  EXPECT_TRUE(rig.endpoint_alive());
  rig.io().run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.server().stats().connections, 0u) << "every closed connection left the endpoint";
  EXPECT_EQ(rig.server().stats().objects, 0u) << "and was freed";
}

// The other frames a client may send after its handshake, well formed or not: the endpoint
// lives through each, and a connection it keeps still answers.
TEST(QuicAfterHandshake, OtherFramesLeaveTheEndpointServing) {
  AfterHandshakeRig rig;
  ASSERT_TRUE(rig.ok());
  struct Case {
    std::string name;
    Bytes frames;
  };
  Bytes new_cid{0x18, 0x01, 0x00, 16};
  new_cid.insert(new_cid.end(), 16 + 16, 0xab);
  Bytes bad_cid_len{0x18, 0x01, 0x00, 21};
  bad_cid_len.insert(bad_cid_len.end(), 21 + 16, 0xab);
  const Case cases[] = {
      {"STREAM on a bidirectional stream", {0x0b, 0x00, 0x04, 'd', 'a', 't', 'a'}},
      {"STREAM past the stream window", {0x0e, 0x00, 0x80, 0x20, 0x00, 0x00, 0x01, 'x'}},
      {"STREAM on a server's stream", {0x0a, 0x01, 0x01, 'x'}},
      {"STREAM past the stream limit", {0x0a, 0x80, 0x00, 0x10, 0x00, 0x01, 'x'}},
      {"ACK of a packet never sent", {0x02, 0x40, 0xff, 0x00, 0x00, 0x00}},
      {"ACK with ranges below zero", {0x02, 0x01, 0x00, 0x01, 0x01, 0x05, 0x05}},
      {"NEW_CONNECTION_ID", new_cid},
      {"NEW_CONNECTION_ID with a 21-byte id", bad_cid_len},
      {"RETIRE_CONNECTION_ID of an unknown id", {0x19, 0x3f}},
      {"PATH_CHALLENGE", {0x1a, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"PATH_RESPONSE never asked for", {0x1b, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"HANDSHAKE_DONE from a client", {0x1e}},
      {"NEW_TOKEN from a client", {0x07, 0x02, 0xaa, 0xbb}},
      {"RESET_STREAM", {0x04, 0x00, 0x00, 0x00}},
      {"STOP_SENDING", {0x05, 0x00, 0x00}},
      {"MAX_DATA, MAX_STREAMS", {0x10, 0x3f, 0x12, 0x3f, 0x13, 0x3f}},
      {"DATAGRAM", {0x31, 0x02, 'h', 'i'}},
      {"an unknown frame type", {0x40, 0x80}},
      {"a cut frame", {0x06, 0x00}},
  };
  for (const auto& c : cases) {
    auto peer = rig.connect();
    ASSERT_TRUE(peer) << c.name << ": no handshake";
    auto code = rig.exchange(*peer, {c.frames});
    if (!code) {
      // Kept open: it answers a PING.
      EXPECT_FALSE(rig.exchange(*peer, {Bytes{0x01}}).has_value()) << c.name;
      rig.close(*peer);
    }
    EXPECT_TRUE(rig.endpoint_alive()) << c.name;
  }
  rig.io().run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.server().stats().connections, 0u);
}

// The guard alone: TLS messages followed across cuts, per side and per level.
TEST(QuicCryptoGuard, Table) {
  using Side = CryptoGuard::Side;
  struct Case {
    Side side;
    ngtcp2_crypto_level level;
    bool handshake_done;
    std::vector<Bytes> chunks;
    bool admitted;
  };
  const auto app = NGTCP2_CRYPTO_LEVEL_APPLICATION;
  const auto hs = NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
  const Bytes ticket = tls_message(4, Bytes(40, 1));
  const Case cases[] = {
      {Side::Client, app, true, {ticket}, true},
      {Side::Client, app, true, {cat(ticket, ticket)}, true},
      {Side::Client, app, true, {Bytes(ticket.begin(), ticket.begin() + 3), Bytes(ticket.begin() + 3, ticket.end())}, true},
      {Side::Client, app, true, {cat(ticket, tls_message(24, {0}))}, false},
      {Side::Client, app, true, {ticket, {0x18}}, false},
      {Side::Client, app, true, {tls_message(1, {})}, false},
      {Side::Client, app, true, {{0x04, 0x02, 0x10, 0x00}}, false},  // a "ticket" of 135,168 bytes
      {Side::Server, app, true, {ticket}, false},
      {Side::Server, app, false, {{0x14}}, false},
      {Side::Server, hs, false, {tls_message(20, Bytes(32, 0))}, true},
      {Side::Server, hs, false, {tls_message(24, {0})}, false},
      {Side::Server, hs, true, {tls_message(20, Bytes(32, 0))}, false},  // the handshake is over
      {Side::Server, NGTCP2_CRYPTO_LEVEL_INITIAL, false, {tls_message(1, Bytes(100, 0))}, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    CryptoGuard g(c.side);
    bool all = true;
    for (const auto& chunk : c.chunks) all = g.admit(c.level, chunk.data(), chunk.size(), c.handshake_done) && all;
    EXPECT_EQ(all, c.admitted) << "case " << i;
    ++i;
  }
}

}  // namespace
}  // namespace ostrivel::quic

namespace ostrivel::quic {
namespace {

// A handshaken peer that opens no stream is closed at the deadline however often it PINGs; one
// that opened a stream stays, PINGs keeping it as the idle time-out allows.
TEST(QuicAfterHandshake, NoStreamWithinTheDeadlineCloses) {
  TransportSettings st;
  st.first_stream_timeout = std::chrono::milliseconds(400);
  AfterHandshakeRig rig(st);
  ASSERT_TRUE(rig.ok());
  auto pinging = rig.connect();
  auto working = rig.connect();
  ASSERT_TRUE(pinging && working);
  EXPECT_FALSE(rig.exchange(*working, {Bytes{0x0b, 0x00, 0x04, 'd', 'a', 't', 'a'}}).has_value());
  std::optional<std::uint64_t> code;
  const auto t0 = std::chrono::steady_clock::now();
  while (!code && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
    code = rig.exchange(*pinging, {Bytes{0x01}}, std::chrono::milliseconds(50));
    EXPECT_FALSE(rig.exchange(*working, {Bytes{0x01}}, std::chrono::milliseconds(50)).has_value());
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(code, std::optional<std::uint64_t>(0)) << "closed with NO_ERROR";
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_EQ(rig.server().stats().connections, 1u);
  rig.close(*working);
  rig.io().run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rig.server().stats().connections, 0u);
}

// Past the connection caps an attempt is refused at its first packet; a place given back is
// taken again.
TEST(QuicAfterHandshake, ConnectionCapsRefuseTheOnePast) {
  TransportSettings st;
  st.admission.max_connections_per_address = 3;
  int told = 0;
  st.on_refused = [&](const boost::asio::ip::udp::endpoint&) { ++told; };
  AfterHandshakeRig rig(st);
  ASSERT_TRUE(rig.ok());
  std::vector<std::unique_ptr<AfterHandshakeRig::Peer>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(rig.connect());
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(rig.connect(std::chrono::milliseconds(300)));
  EXPECT_GE(rig.server().stats().refused, 1u);
  EXPECT_EQ(told, static_cast<int>(rig.server().stats().refused));
  EXPECT_EQ(rig.server().stats().connections, 3u) << "nothing kept for the refused one";
  rig.close(*held.front());
  rig.io().run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(rig.connect());
}

}  // namespace
}  // namespace ostrivel::quic
