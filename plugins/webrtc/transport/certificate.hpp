#pragma once
// The DTLS identity of the server: a self-signed certificate made at start and its fingerprint,
// which the SDP answer carries so the peer can authenticate the handshake.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "webrtc/error.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace plugin_webrtc::transport {

class DtlsCertificate {
 public:
  // ECDSA P-256, valid from a day ago for 30 days (peers only compare the fingerprint).
  static ostrivel::Result<std::shared_ptr<DtlsCertificate>, WebRtcError> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  // "sha-256" fingerprint as upper-case hex pairs joined by ':'.
  const std::string& sha256_fingerprint() const { return fingerprint_; }

 private:
  DtlsCertificate() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string fingerprint_;
};

// The SHA-256 fingerprint of any certificate, in the same form (empty on failure).
std::string sha256_fingerprint(X509* cert);

}  // namespace plugin_webrtc::transport
