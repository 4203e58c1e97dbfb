/*
 * Keeps a small parser per encryption level that finds TLS message boundaries in the CRYPTO
 * stream, so that a message's type and length are checked before ngtcp2's TLS glue gets any byte
 * of the call. One refusal is permanent: every later admit returns false, and the wrapper turns it
 * into a TLS alert and an error return.
 */
#include "quic/crypto_guard.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>

namespace ostrivel::quic {

bool CryptoGuard::allowed_type(ngtcp2_crypto_level level, std::uint8_t type) const {
  if (type == kKeyUpdate) return false;
  if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION) return side_ == Side::Client && type == kNewSessionTicket;
  // During the handshake the TLS layer knows which message it expects next.
  return level == NGTCP2_CRYPTO_LEVEL_INITIAL || level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
}

bool CryptoGuard::allowed_length(ngtcp2_crypto_level level, std::uint32_t length) const {
  return level != NGTCP2_CRYPTO_LEVEL_APPLICATION || length <= kMaxTicket;
}

bool CryptoGuard::admit(ngtcp2_crypto_level level, const std::uint8_t* data, std::size_t len, bool handshake_done) {
  if (refused_) return false;
  const auto index = static_cast<std::size_t>(level);
  if (index >= levels_.size() || (handshake_done && level != NGTCP2_CRYPTO_LEVEL_APPLICATION)) {
    refused_ = true;
    return false;
  }
  Framing& f = levels_[index];
  std::size_t at = 0;
  while (at < len) {
    // Body bytes are skipped, not stored. With 100 bytes left and 30 in this call, left drops to
    // 70 and the next call resumes there.
    if (f.left > 0) {
      const auto skip = std::min<std::size_t>(f.left, len - at);
      at += skip;
      f.left -= static_cast<std::uint32_t>(skip);
      continue;
    }
    f.head[f.have++] = data[at++];
    if (f.have == 1 && !allowed_type(level, f.head[0])) {
      refused_ = true;
      return false;
    }
    if (f.have < f.head.size()) continue;
    // The three length bytes are big-endian: 00 01 02 gives 258. Zero leaves no body, so the next
    // byte starts a new head.
    const std::uint32_t length = (std::uint32_t{f.head[1]} << 16) | (std::uint32_t{f.head[2]} << 8) | f.head[3];
    if (!allowed_length(level, length)) {
      refused_ = true;
      return false;
    }
    f.have = 0;
    f.left = length;
  }
  return true;
}

int guarded_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                             const std::uint8_t* data, std::size_t len, void* user, CryptoGuard& guard) {
  if (!guard.admit(level, data, len, ngtcp2_conn_get_handshake_completed(conn) != 0)) {
    ngtcp2_conn_set_tls_alert(conn, CryptoGuard::kUnexpectedMessage);
    return NGTCP2_ERR_CRYPTO;
  }
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
}

}  // namespace ostrivel::quic
