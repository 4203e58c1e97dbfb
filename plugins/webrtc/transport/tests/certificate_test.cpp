/*
 * Checks generated DTLS certificates and the SDP answer built around their fingerprint. Both tests
 * close the loop through parse_offer(), so what is written is judged by what a parser reads back
 * from it.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "transport/certificate.hpp"
#include "transport/sdp.hpp"

namespace plugin_webrtc::transport {
namespace {

TEST(DtlsCertificate, SelfSignedWithAnSdpReadyFingerprint) {
  auto a = DtlsCertificate::generate();
  auto b = DtlsCertificate::generate();
  ASSERT_TRUE(a && b);
  const std::string& fp = (*a)->sha256_fingerprint();
  // 32 digest bytes at two characters each, with 31 separators between them: 64 + 31 = 95.
  EXPECT_EQ(fp.size(), 32u * 3 - 1);
  EXPECT_NE(fp, (*b)->sha256_fingerprint());
  EXPECT_EQ(sha256_fingerprint((*a)->x509()), fp);
  // X509_verify gives 1 for a good signature and 0 or a negative value otherwise, so the result is
  // compared rather than tested for truth.
  EXPECT_EQ(X509_verify((*a)->x509(), (*a)->key()), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get_serialNumber((*a)->x509()), X509_get_serialNumber((*b)->x509())), 0);
  // The answer's fingerprint line must read back as what a peer will check.
  std::string offer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:abcd\r\n"
                      "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=fingerprint:sha-256 " + fp + "\r\n";
  auto parsed = parse_offer(offer);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->media[0].fingerprints[0].value, fp);
}

}  // namespace
}  // namespace plugin_webrtc::transport

#include "transport/native_peer.hpp"

namespace plugin_webrtc::transport {
namespace {

TEST(NativeAnswer, CarriesTheApplicationSectionAndRejectsTheRest) {
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert);
  std::string creds = "a=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=fingerprint:sha-256 " +
                      (*cert)->sha256_fingerprint() + "\r\n";
  auto offer = parse_offer("v=0\r\n" + creds + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\n" +
                           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\na=sctp-port:5000\r\n");
  ASSERT_TRUE(offer) << offer.error();
  auto cand = parse_candidate("candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host");
  ASSERT_TRUE(cand);
  auto answer = build_answer(*offer, {"wxyz", "bbbbbbbbbbbbbbbbbbbbbbbb"}, {*cand}, (*cert)->sha256_fingerprint());
  auto back = parse_offer(answer);
  ASSERT_TRUE(back) << back.error() << "\n" << answer;
  ASSERT_EQ(back->media.size(), 2u);
  // Port 0 rejects the video section, but it keeps its place: an answer has as many sections as
  // the offer, in the same order.
  EXPECT_EQ(back->media[0].port, 0);
  EXPECT_EQ(back->media[1].port, 9);
  EXPECT_EQ(back->media[1].mid, "d");
  // Passive leaves the remote to open the DTLS handshake.
  EXPECT_EQ(back->media[1].setup, "passive");
  EXPECT_EQ(back->media[1].ice_ufrag, "wxyz");
  ASSERT_EQ(back->media[1].candidates.size(), 1u);
  EXPECT_EQ(back->media[1].candidates[0].port, 40000);
  // The line end is part of the match, so the rejected section's mid v cannot follow d in the
  // group.
  EXPECT_NE(answer.find("a=group:BUNDLE d\r\n"), std::string::npos);
}

}  // namespace
}  // namespace plugin_webrtc::transport
