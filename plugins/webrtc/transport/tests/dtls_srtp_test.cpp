/*
 * Runs a DTLS client and server against each other in memory and feeds the exported keys to SRTP
 * sessions. Each test starts the client and then calls pump(), which carries the queued datagrams
 * until the wire is empty or a side fails; the last test needs no handshake and uses a fixed key.
 */
#include <gtest/gtest.h>

#include <deque>

#include "transport/dtls.hpp"
#include "transport/srtp.hpp"

namespace plugin_webrtc::transport {
namespace {

// Two transports wired back to back; datagrams are queued so neither side re-enters the other.
struct Pair {
  std::shared_ptr<DtlsCertificate> ca = *DtlsCertificate::generate();
  std::shared_ptr<DtlsCertificate> cb = *DtlsCertificate::generate();
  std::deque<std::pair<int, std::string>> wire;  // 0: to server, 1: to client
  // The send callbacks hold this, so a Pair must stay where it was built.
  std::unique_ptr<DtlsTransport> client, server;

  explicit Pair(bool wrong_fingerprint = false) {
    // The client is told to expect its own certificate's fingerprint, which the server's
    // certificate cannot match.
    std::string server_fp = wrong_fingerprint ? ca->sha256_fingerprint() : cb->sha256_fingerprint();
    client = DtlsTransport::create(ca, DtlsRole::Client, server_fp,
                                   [this](std::string_view d) { wire.emplace_back(0, std::string(d)); })
                 .value();
    server = DtlsTransport::create(cb, DtlsRole::Server, ca->sha256_fingerprint(),
                                   [this](std::string_view d) { wire.emplace_back(1, std::string(d)); })
                 .value();
  }
  // Delivers queued datagrams; returns the first failure of either side.
  std::optional<std::string> pump() {
    // The bound ends an exchange that never settles; reaching it also returns no error, so callers
    // check connected() or the data received as well.
    for (int i = 0; i < 200 && !wire.empty(); ++i) {
      auto [to, d] = wire.front();
      wire.pop_front();
      EXPECT_EQ(classify_packet(d), PacketKind::Dtls);
      EXPECT_LE(d.size(), 1200u);
      auto r = to == 0 ? server->receive(d) : client->receive(d);
      if (!r) return r.error().to_string();
    }
    return std::nullopt;
  }
};

// A 12-byte header (version 2, payload type 96, timestamp 1, SSRC 0x12345678) and a fixed payload.
// The sequence number is big-endian: 258 gives the bytes 1 and 2.
std::string rtp_packet(std::uint16_t seq) {
  std::string p = {'\x80', '\x60', static_cast<char>(seq >> 8), static_cast<char>(seq & 0xff), 0, 0, 0, 1,
                   '\x12', '\x34', '\x56', '\x78'};
  p += "payload bytes of a frame";
  return p;
}

TEST(DtlsSrtp, HandshakeVerifiesFingerprintsAndKeysBothDirections) {
  Pair p;
  ASSERT_TRUE(p.client->start());
  auto err = p.pump();
  ASSERT_FALSE(err) << *err;
  ASSERT_TRUE(p.client->connected() && p.server->connected());
  const auto& kc = *p.client->srtp_keys();
  const auto& ks = *p.server->srtp_keys();
  EXPECT_EQ(kc.profile, SrtpProfile::AeadAes128Gcm);
  // One side's sending key is the other's receiving key; the two directions must still differ.
  EXPECT_EQ(kc.local, ks.remote);
  EXPECT_EQ(kc.remote, ks.local);
  EXPECT_NE(kc.local, kc.remote);

  auto out = SrtpSession::create(kc.profile, kc.local, SrtpSession::Direction::Outbound);
  auto in = SrtpSession::create(ks.profile, ks.remote, SrtpSession::Direction::Inbound);
  ASSERT_TRUE(out && in);
  std::string pkt = rtp_packet(1), plain = pkt;
  ASSERT_TRUE((*out)->protect_rtp(pkt));
  EXPECT_GT(pkt.size(), plain.size());
  EXPECT_EQ(classify_packet(pkt), PacketKind::Rtp);
  std::string tampered = pkt;
  // Byte 20 lies past the 12-byte header, in the encrypted payload. The refusal must not use up
  // sequence number 1, or the genuine packet below would be taken for a replay.
  tampered[20] ^= 1;
  EXPECT_FALSE((*in)->unprotect_rtp(tampered));
  ASSERT_TRUE((*in)->unprotect_rtp(pkt));
  EXPECT_EQ(pkt, plain);
  std::string replay = rtp_packet(1);
  ASSERT_TRUE((*out)->protect_rtp(replay));  // a retransmission of the same packet
  EXPECT_FALSE((*in)->unprotect_rtp(replay)) << "replayed packet accepted";

  // SCTP will ride on application data.
  std::string got;
  p.server->on_application_data([&](std::string_view d) { got = std::string(d); });
  ASSERT_TRUE(p.client->send_application("sctp bytes"));
  ASSERT_FALSE(p.pump());
  EXPECT_EQ(got, "sctp bytes");

  p.client->close();
  // The server reports the client's close as a failed receive, which ends the pump with this text.
  EXPECT_EQ(p.pump().value_or(""), "Connection closed");
  EXPECT_TRUE(p.server->closed());
}

TEST(DtlsSrtp, APeerWithAnotherCertificateIsRefused) {
  Pair p(/*wrong_fingerprint=*/true);
  ASSERT_TRUE(p.client->start());
  auto err = p.pump();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("does not match the SDP fingerprint"), std::string::npos) << *err;
  // No keys may be exported for a peer that failed the fingerprint check.
  EXPECT_FALSE(p.client->srtp_keys());
}

TEST(DtlsSrtp, ClassicProfileKeysRoundTripRtcp) {
  // 16 bytes of master key and 14 of salt, the same for both sessions so that one opens what the
  // other seals.
  std::string key(30, '\x11');
  auto out = SrtpSession::create(SrtpProfile::Aes128CmSha1_80, key, SrtpSession::Direction::Outbound);
  auto in = SrtpSession::create(SrtpProfile::Aes128CmSha1_80, key, SrtpSession::Direction::Inbound);
  ASSERT_TRUE(out && in);
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::Aes128CmSha1_80, std::string(10, 'x'), SrtpSession::Direction::Inbound));
  // A receiver report: V=2, RC=0, PT=201, length 1, sender SSRC.
  std::string rr = {'\x80', '\xc9', 0, 1, 0, 0, 0, 7};
  std::string plain = rr;
  ASSERT_TRUE((*out)->protect_rtcp(rr));
  ASSERT_TRUE((*in)->unprotect_rtcp(rr));
  EXPECT_EQ(rr, plain);
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once
  // and leave it empty.
  EXPECT_EQ(classify_packet(std::string("\x00\x01", 2)), PacketKind::Stun);
  EXPECT_EQ(classify_packet(""), PacketKind::Unknown);
}

}  // namespace
}  // namespace plugin_webrtc::transport
