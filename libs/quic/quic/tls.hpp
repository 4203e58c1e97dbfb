#pragma once
// TLS material of a QUIC server: certificate and key from DER bytes, or a fresh self-signed
// certificate, and the one credential set every connection of an endpoint shares.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::quic {

using Bytes = std::vector<std::uint8_t>;

enum class KeyForm { Pkcs8, Pkcs1, Sec1 };

// The form of a DER private key judged from its first bytes (the version INTEGER after the
// outer SEQUENCE header and, for PKCS#8, the algorithm SEQUENCE after it). Nothing when the
// bytes are no DER key of a known form.
std::optional<KeyForm> sniff_key_form(std::span<const std::uint8_t> der);

struct CertifiedKey {
  Bytes cert_der;  // one X.509 certificate
  Bytes key_der;   // PKCS#8
};

// A new P-256 key and a certificate signed by it (ecdsa-with-SHA256) for the DNS names given,
// valid from 1975 to 4096, its serial derived from the public key.
Result<CertifiedKey, std::string> generate_self_signed(const std::vector<std::string>& dns_names);

// TLS 1.3 server settings (AES-256-GCM, AES-128-GCM, CHACHA20-POLY1305; X25519, P-256, P-384; no
// ALPN; no client certificate; early data with replay protection) around one certificate and key.
// Shared by the endpoint and every connection, so it lives as long as the last of them.
class ServerTls {
 public:
  struct Impl;
  explicit ServerTls(std::unique_ptr<Impl> impl);
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Fails with the TLS layer's text when it rejects the certificate or the key.
Result<std::shared_ptr<ServerTls>, std::string> make_server_tls(std::span<const std::uint8_t> cert_der,
                                                                std::span<const std::uint8_t> key_der, KeyForm form);

}  // namespace ostrivel::quic
