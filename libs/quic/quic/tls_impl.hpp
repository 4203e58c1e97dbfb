#pragma once
// Inside the QUIC layer only: the GnuTLS objects behind ServerTls.
#include <gnutls/gnutls.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "quic/tls.hpp"

namespace ostrivel::quic {

struct ServerTls::Impl {
  // TLS 1.3 only, the suites and groups in our order of preference (the server's order wins).
  static constexpr const char* kPriority =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
      "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%SERVER_PRECEDENCE:%DISABLE_TLS13_COMPAT_MODE";
  static constexpr std::size_t kReplayEntries = 65536;

  ~Impl();
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticket_key{nullptr, 0};
  gnutls_anti_replay_t anti_replay = nullptr;
  std::mutex replay_mu;
  std::map<std::string, std::time_t> replay_seen;
};

}  // namespace ostrivel::quic
