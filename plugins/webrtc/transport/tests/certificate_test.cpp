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
  EXPECT_EQ(fp.size(), 32u * 3 - 1);
  EXPECT_NE(fp, (*b)->sha256_fingerprint());
  EXPECT_EQ(sha256_fingerprint((*a)->x509()), fp);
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
