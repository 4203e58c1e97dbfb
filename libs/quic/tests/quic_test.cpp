/*
 * Checks how incoming datagrams are sorted, how private keys are recognised by their first bytes,
 * what a generated certificate contains, which credentials the server accepts and how transport
 * errors read. The first two tests run tables of raw bytes against expected answers. The
 * certificate test reads the DER back through GnuTLS and computes the serial number again on its
 * own, then hands the same bytes to make_server_tls, so the generator and the loader are proven to
 * fit together.
 */
#include <gtest/gtest.h>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include "quic/datagram.hpp"
#include "quic/error_text.hpp"
#include "quic/tls.hpp"

namespace ostrivel::quic {
namespace {

TEST(QuicDatagram, FirstLookTable) {
  std::vector<std::uint8_t> unknown_version(1200, 0);
  unknown_version[0] = 0xc0;
  unknown_version[4] = 0x0a;  // 0x0000000a: no version we speak
  // Byte by byte: 1 to 4 hold version 1, byte 5 gives an 8-byte destination id in bytes 6 to 13,
  // and byte 14 gives an 8-byte source id.
  std::vector<std::uint8_t> initial(1200, 0);
  initial[0] = 0xc0;
  initial[4] = 0x01;
  initial[5] = 8;
  initial[14] = 8;
  // One first byte plus 16 id bytes is the least a short header needs with cid_len 16; the 7-byte
  // row has only 6 left for the id.
  std::vector<std::uint8_t> short_header(17, 0);
  short_header[0] = 0x40;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // A short header does not carry the length of its connection id, so the caller has to supply
    // it.
    std::size_t cid_len;
    DatagramLook want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 16, DatagramLook::Drop},
      {"one byte", {0xc0}, 16, DatagramLook::Drop},
      {"short header shorter than our ids", {0x40, 1, 2, 3, 4, 5, 6}, 16, DatagramLook::Drop},
      {"short header with our id", short_header, 16, DatagramLook::Packet},
      {"long header cut in its ids", {0xc0, 0, 0, 0, 1, 8, 1, 2}, 16, DatagramLook::Drop},
      {"connection id past 20 bytes", {0xc0, 0, 0, 0, 1, 21}, 16, DatagramLook::Drop},
      {"unknown version, large enough", unknown_version, 16, DatagramLook::UnsupportedVersion},
      {"unknown version, too small to answer", {0xc0, 0, 0, 0, 0x0a, 0, 0}, 16, DatagramLook::Drop},
      {"version 1 long header", initial, 16, DatagramLook::Packet},
  };
  for (const auto& c : cases) {
    ngtcp2_version_cid vc;
    EXPECT_EQ(look_at_datagram(c.bytes.data(), c.bytes.size(), c.cid_len, vc), c.want) << c.name;
  }
  ngtcp2_version_cid vc;
  EXPECT_EQ(look_at_datagram(nullptr, 0, 16, vc), DatagramLook::Drop);
}

TEST(QuicKeyForm, SniffTable) {
  struct Case {
    Bytes der;
    std::optional<KeyForm> form;
  };
  // Only the leading bytes matter: 0x30 0x10 announces 16 content bytes, yet rows with four of
  // them are still recognised.
  const Case cases[] = {
      {{0x30, 0x10, 0x02, 0x01, 0x00, 0x30}, KeyForm::Pkcs8},        // PKCS#8 first, though 02 01 00 too
      {{0x30, 0x10, 0x02, 0x01, 0x00, 0x02}, KeyForm::Pkcs1},
      {{0x30, 0x10, 0x02, 0x01, 0x01, 0x04}, KeyForm::Sec1},
      {{0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30}, KeyForm::Pkcs8},  // long length, one byte
      {{0x30, 0x82, 0x04, 0xa4, 0x02, 0x01, 0x00, 0x02}, KeyForm::Pkcs1},
      {{0x30, 0x82, 0x01, 0x00, 0x02, 0x01, 0x01}, KeyForm::Sec1},
      {{0x30, 0x82, 0x04}, std::nullopt},                            // header longer than the bytes
      {{0x30}, std::nullopt},
      {{}, std::nullopt},
      {{'-', '-', '-', '-', '-', 'B'}, std::nullopt},                // PEM text
      {{0x30, 0x10, 0x02, 0x01, 0x07, 0x30}, KeyForm::Pkcs8},              // any version byte
      {{0x30, 0x10, 0x02, 0x01, 0x02, 0x04}, std::nullopt},
      {{0x31, 0x10, 0x02, 0x01, 0x00, 0x30}, std::nullopt},
  };
  // The rows have no names, so a failure prints the row index.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sniff_key_form(cases[i].der), cases[i].form) << i;
}

TEST(QuicSelfSigned, CertificateAsPromised) {
  auto made = generate_self_signed({"localhost"});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(sniff_key_form(made.value().key_der), KeyForm::Pkcs8);
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t d{made.value().cert_der.data(), static_cast<unsigned>(made.value().cert_der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  char san[64];
  // Goes in as the buffer's capacity and comes back as the name's length, which the string below
  // relies on.
  size_t san_len = sizeof san;
  unsigned critical = 0;
  // Success returns the type of the name, not 0.
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_len, &critical), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_len), "localhost");
  std::uint8_t serial[32];
  size_t serial_len = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serial_len), 0);
  ASSERT_GE(serial_len, 19u);
  // A DER integer is signed, so a set top bit would make the serial negative.
  EXPECT_EQ(serial[0] & 0x80, 0);
  // The serial is the public point's digest.
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x, y;
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  // Brings a coordinate to 32 bytes: 33 bytes with a leading zero lose it, 31 bytes gain one.
  auto pad = [](const gnutls_datum_t& v) {
    Bytes b(v.data, v.data + v.size);
    while (b.size() > 32 && b.front() == 0) b.erase(b.begin());
    // A P-256 coordinate fits in 32 bytes, so the subtraction cannot wrap here.
    b.insert(b.begin(), 32 - b.size(), 0);
    return b;
  };
  Bytes point{0x04};
  auto xs = pad(x), ys = pad(y);
  point.insert(point.end(), xs.begin(), xs.end());
  point.insert(point.end(), ys.begin(), ys.end());
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest);
  digest[0] &= 0x7f;
  // Leading zeros are stripped from both sides, so the comparison is of values and not of encoded
  // lengths.
  Bytes want(digest, digest + 20);
  while (!want.empty() && want.front() == 0) want.erase(want.begin());
  Bytes got(serial, serial + serial_len);
  while (!got.empty() && got.front() == 0) got.erase(got.begin());
  EXPECT_EQ(got, want);
  gnutls_free(x.data);
  gnutls_free(y.data);
  gnutls_x509_crt_deinit(crt);
  auto tls = make_server_tls(made.value().cert_der, made.value().key_der, KeyForm::Pkcs8);
  EXPECT_TRUE(tls) << (tls ? "" : tls.error());
}

TEST(QuicServerTls, RejectsMismatchedMaterial) {
  auto made = generate_self_signed({"localhost"});
  ASSERT_TRUE(made);
  auto other = generate_self_signed({"localhost"});
  ASSERT_TRUE(other);
  // Both pairs name the same host; only the keys differ, so the refusal comes from the key check.
  EXPECT_FALSE(make_server_tls(made.value().cert_der, other.value().key_der, KeyForm::Pkcs8));  // not its key
  // An empty SEQUENCE is valid DER but no certificate.
  EXPECT_FALSE(make_server_tls(Bytes{0x30, 0x00}, made.value().key_der, KeyForm::Pkcs8));
}

TEST(QuicErrorText, Forms) {
  // Codes from 0x100 to 0x1ff carry a TLS alert in the low byte: 0x12a - 0x100 = 42. Frame type 0
  // adds no frame to the text.
  EXPECT_EQ(transport_error_text(0x12a, 0, ""), "the cryptographic handshake failed: error 42");
  EXPECT_EQ(transport_error_text(0xa, 0x6, "bad"),
            "detected an error with protocol compliance that was not covered by more specific error codes in frame "
            "0x6: bad");
}

}  // namespace
}  // namespace ostrivel::quic
