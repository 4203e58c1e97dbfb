#pragma once
// What a peer may send in CRYPTO frames, judged before the TLS layer sees it. GnuTLS acts on
// every TLS message it is handed, and one it acts on after the handshake can reach ngtcp2 in a
// state the library asserts never happens: a KeyUpdate makes GnuTLS derive new traffic keys and
// install them over the 1-RTT keys ngtcp2 already holds, and that assertion ends the process.
// QUIC has no use for KeyUpdate (RFC 9001 §6: its receipt is a connection error 0x010a), and
// after the handshake a client has nothing to say in CRYPTO frames at all, while a server may
// send NewSessionTicket only. Anything else closes the connection with the TLS alert
// unexpected_message (QUIC error 0x010a) before the TLS layer reads a byte of it.
//
//   CryptoGuard guard{CryptoGuard::Side::Server};
//   cb.recv_crypto_data = [](ngtcp2_conn* c, ngtcp2_crypto_level l, std::uint64_t off, const std::uint8_t* d,
//                            std::size_t n, void* user) { return guarded_recv_crypto_data(c, l, off, d, n, user, guard_of(user)); };
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrivel::quic {

class CryptoGuard {
 public:
  // Which end of the connection this is: what the other end may send depends on it.
  enum class Side { Server, Client };
  static constexpr std::uint8_t kUnexpectedMessage = 10;  // the TLS alert; QUIC error 0x100 + 10
  static constexpr std::uint8_t kKeyUpdate = 24;
  static constexpr std::uint8_t kNewSessionTicket = 4;
  // The largest NewSessionTicket the TLS 1.3 grammar allows (nonce, ticket and extensions at
  // their limits): a longer one is no ticket, and GnuTLS would buffer it whole.
  static constexpr std::uint32_t kMaxTicket = 4 + 4 + 1 + 255 + 2 + 65535 + 2 + 65535;

  explicit CryptoGuard(Side side) : side_(side) {}

  // Follows the TLS messages of each level across calls (a message may be cut anywhere between
  // CRYPTO frames). False: the data must not reach the TLS layer, and the connection ends with
  // kUnexpectedMessage. `handshake_done`: this end has completed its handshake, after which only
  // 1-RTT data may come.
  bool admit(ngtcp2_crypto_level level, const std::uint8_t* data, std::size_t len, bool handshake_done);

 private:
  struct Framing {
    std::array<std::uint8_t, 4> head{};
    std::size_t have = 0;     // bytes of the current message's head read so far
    std::uint32_t left = 0;   // bytes of the current message's body still to come
  };
  bool allowed_type(ngtcp2_crypto_level level, std::uint8_t type) const;
  bool allowed_length(ngtcp2_crypto_level level, std::uint32_t length) const;

  Side side_;
  std::array<Framing, 4> levels_{};
  bool refused_ = false;
};

// The recv_crypto_data callback with the guard in front of ngtcp2's GnuTLS glue.
int guarded_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                             const std::uint8_t* data, std::size_t len, void* user, CryptoGuard& guard);

}  // namespace ostrivel::quic
