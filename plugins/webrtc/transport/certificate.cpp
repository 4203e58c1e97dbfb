/*
 * Builds a key and a certificate signed with it, and turns certificate digests into text.
 * generate() fills one object step by step, and the order matters: the signature covers the fields
 * set before it, and the fingerprint covers the signed result. An early error return drops the
 * object, whose destructor frees what was made so far.
 */
#include "transport/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fmt/core.h>

namespace plugin_webrtc::transport {
namespace {

std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, e ? buf : "unknown error");
}

}  // namespace

// Each byte gives two digits, high half first: 0xAB becomes "AB". The 32 bytes make 95 characters,
// 64 digits and 31 colons. DtlsTransport compares this text exactly with an upper-cased remote
// fingerprint, so the form must not change.
std::string sha256_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Both free functions accept null, which a failed generate() relies on.
DtlsCertificate::~DtlsCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

ostrivel::Result<std::shared_ptr<DtlsCertificate>, WebRtcError> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return ostrivel::Err{WebRtcError::dtls(openssl_error("key generation failed"))};
  c->cert_ = X509_new();
  if (!c->cert_) return ostrivel::Err{WebRtcError::dtls(openssl_error("certificate allocation failed"))};
  X509_set_version(c->cert_, 2);
  // A random serial: peers that cache certificates must not see two with one serial.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return ostrivel::Err{WebRtcError::dtls(openssl_error("no random serial"))};
  // Clearing the top bit keeps the serial positive as a signed number: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial field, so sn is not freed here.
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->cert_)) : nullptr;
  BN_free(bn);
  if (!sn) return ostrivel::Err{WebRtcError::dtls(openssl_error("serial number failed"))};
  X509_gmtime_adj(X509_getm_notBefore(c->cert_), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert_), 30L * 24 * 3600);
  X509_set_pubkey(c->cert_, c->key_);
  X509_NAME* name = X509_get_subject_name(c->cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ostrivel"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs.
  X509_set_issuer_name(c->cert_, name);
  if (X509_sign(c->cert_, c->key_, EVP_sha256()) == 0)
    return ostrivel::Err{WebRtcError::dtls(openssl_error("certificate signing failed"))};
  c->fingerprint_ = transport::sha256_fingerprint(c->cert_);
  if (c->fingerprint_.empty()) return ostrivel::Err{WebRtcError::dtls(openssl_error("fingerprint failed"))};
  return c;
}

}  // namespace plugin_webrtc::transport
