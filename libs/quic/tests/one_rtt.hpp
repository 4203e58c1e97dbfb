#pragma once
// Hand-made 1-RTT packets for tests that put frames in front of a server that no QUIC library
// would write (a KeyUpdate in a CRYPTO frame, a STREAM frame past any limit): the keys come from
// the client's TLS key log once its handshake is done, the packets are sealed here with
// AES-128-GCM (the client offers only that suite), and what the server sends back is opened
// the same way, to find its CONNECTION_CLOSE.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrivel::quic::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_varint(Bytes& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (1ULL << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    v &= (1ULL << 62) - 1;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

// Reads a variable-length integer at `at`; nothing when the bytes run out.
inline std::optional<std::uint64_t> get_varint(const Bytes& in, std::size_t& at) {
  if (at >= in.size()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (in[at] >> 6);
  if (at + n > in.size()) return std::nullopt;
  std::uint64_t v = in[at] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[at + i];
  at += n;
  return v;
}

// A CRYPTO frame at `offset` holding `data` (TLS handshake messages, or anything).
inline Bytes crypto_frame(std::uint64_t offset, const Bytes& data) {
  Bytes f{0x06};
  put_varint(f, offset);
  put_varint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A TLS handshake message: type, 24-bit length, body.
inline Bytes tls_message(std::uint8_t type, const Bytes& body) {
  Bytes m{type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
          static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The traffic secrets of a TLS 1.3 session, from its key log.
struct TrafficSecrets {
  TrafficSecrets() = default;
  TrafficSecrets(const TrafficSecrets&) = delete;
  TrafficSecrets& operator=(const TrafficSecrets&) = delete;
  Bytes client, server;
  ~TrafficSecrets() {
    if (session_) registry().erase(session_);
  }
  // The session's user pointer belongs to ngtcp2's glue: the key log finds its secrets here.
  static std::map<gnutls_session_t, TrafficSecrets*>& registry() {
    static std::map<gnutls_session_t, TrafficSecrets*> r;
    return r;
  }
  static int keylog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
    auto it = registry().find(s);
    if (it == registry().end()) return 0;
    auto* self = it->second;
    const std::string l = label;
    if (l == "CLIENT_TRAFFIC_SECRET_0") self->client.assign(secret->data, secret->data + secret->size);
    if (l == "SERVER_TRAFFIC_SECRET_0") self->server.assign(secret->data, secret->data + secret->size);
    return 0;
  }
  // Offers AES-128-GCM alone and logs the secrets here; before the first packet.
  void attach(gnutls_session_t s) {
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:%DISABLE_TLS13_COMPAT_MODE",
                               nullptr);
    session_ = s;
    registry()[s] = this;
    gnutls_session_set_keylog_function(s, keylog);
  }
  bool ready() const { return client.size() == 32 && server.size() == 32; }

 private:
  gnutls_session_t session_ = nullptr;
};

// One direction's 1-RTT packet protection (AES-128-GCM, SHA-256, key phase 0).
class OneRttKeys {
 public:
  explicit OneRttKeys(const Bytes& secret) {
    ok_ = expand(secret, "quic key", key_.data(), key_.size()) && expand(secret, "quic iv", iv_.data(), iv_.size()) &&
          expand(secret, "quic hp", hp_.data(), hp_.size());
  }
  bool ok() const { return ok_; }

  // A short-header packet to `dcid` with packet number `pn` and `frames` as its payload.
  Bytes seal(const Bytes& dcid, std::uint32_t pn, Bytes frames) const {
    if (frames.empty()) frames.push_back(0x01);  // a payload needs a frame: PING
    while (frames.size() < 4) frames.push_back(0x00);  // room for the header-protection sample
    Bytes pkt{0x43};  // short header, four-byte packet number
    pkt.insert(pkt.end(), dcid.begin(), dcid.end());
    const std::size_t pn_at = pkt.size();
    for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
    const auto nonce = nonce_for(pn);
    Bytes sealed(frames.size() + 16);
    std::size_t len = sealed.size();
    gnutls_aead_cipher_hd_t h = nullptr;
    gnutls_datum_t k{const_cast<std::uint8_t*>(key_.data()), static_cast<unsigned>(key_.size())};
    if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) < 0) return {};
    const int rv = gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), pkt.data(), pkt.size(), 16, frames.data(),
                                              frames.size(), sealed.data(), &len);
    gnutls_aead_cipher_deinit(h);
    if (rv < 0) return {};
    sealed.resize(len);
    pkt.insert(pkt.end(), sealed.begin(), sealed.end());
    const auto mask = hp_mask(&pkt[pn_at + 4]);
    pkt[0] ^= mask[0] & 0x1f;
    for (int i = 0; i < 4; ++i) pkt[pn_at + i] ^= mask[1 + i];
    return pkt;
  }

  // The payload of a short-header packet whose destination id is `dcid_len` long; nothing when
  // it does not open (another key, or not a short header).
  std::optional<Bytes> open(Bytes pkt, std::size_t dcid_len) {
    const std::size_t pn_at = 1 + dcid_len;
    if (pkt.empty() || (pkt[0] & 0x80) || pkt.size() < pn_at + 4 + 16) return std::nullopt;
    const auto mask = hp_mask(&pkt[pn_at + 4]);
    pkt[0] ^= mask[0] & 0x1f;
    const std::size_t pn_len = (pkt[0] & 0x03) + 1;
    std::uint64_t truncated = 0;
    for (std::size_t i = 0; i < pn_len; ++i) {
      pkt[pn_at + i] ^= mask[1 + i];
      truncated = (truncated << 8) | pkt[pn_at + i];
    }
    const std::uint64_t pn = decode_pn(truncated, pn_len * 8);
    const auto nonce = nonce_for(pn);
    const std::size_t body = pn_at + pn_len;
    Bytes plain(pkt.size() - body);
    std::size_t len = plain.size();
    gnutls_aead_cipher_hd_t h = nullptr;
    gnutls_datum_t k{key_.data(), static_cast<unsigned>(key_.size())};
    if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) < 0) return std::nullopt;
    const int rv = gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), pkt.data(), body, 16, &pkt[body],
                                              pkt.size() - body, plain.data(), &len);
    gnutls_aead_cipher_deinit(h);
    if (rv < 0) return std::nullopt;
    plain.resize(len);
    largest_ = std::max<std::int64_t>(largest_, static_cast<std::int64_t>(pn));
    return plain;
  }

 private:
  static bool expand(const Bytes& secret, const std::string& label, std::uint8_t* out, std::size_t n) {
    const std::string full = "tls13 " + label;
    Bytes info{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);  // no context
    gnutls_datum_t key{const_cast<std::uint8_t*>(secret.data()), static_cast<unsigned>(secret.size())};
    gnutls_datum_t in{info.data(), static_cast<unsigned>(info.size())};
    return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &in, out, n) == 0;
  }
  std::array<std::uint8_t, 12> nonce_for(std::uint64_t pn) const {
    auto nonce = iv_;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
    return nonce;
  }
  // AES-128 of the sample under the header-protection key (one block of CBC with a zero IV).
  std::array<std::uint8_t, 16> hp_mask(const std::uint8_t* sample) const {
    std::array<std::uint8_t, 16> out{}, zero{};
    gnutls_cipher_hd_t h = nullptr;
    gnutls_datum_t k{const_cast<std::uint8_t*>(hp_.data()), static_cast<unsigned>(hp_.size())};
    gnutls_datum_t iv{zero.data(), static_cast<unsigned>(zero.size())};
    if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &iv) < 0) return out;
    (void)gnutls_cipher_encrypt2(h, sample, 16, out.data(), out.size());
    gnutls_cipher_deinit(h);
    return out;
  }
  std::uint64_t decode_pn(std::uint64_t truncated, std::size_t bits) const {
    const std::uint64_t expected = static_cast<std::uint64_t>(largest_ + 1);
    const std::uint64_t win = 1ULL << bits, hwin = win / 2, mask = win - 1;
    const std::uint64_t candidate = (expected & ~mask) | truncated;
    if (candidate + hwin <= expected && candidate < (1ULL << 62) - win) return candidate + win;
    if (candidate > expected + hwin && candidate >= win) return candidate - win;
    return candidate;
  }

  std::array<std::uint8_t, 16> key_{}, hp_{};
  std::array<std::uint8_t, 12> iv_{};
  std::int64_t largest_ = -1;
  bool ok_ = false;
};

// The transport error code of the first CONNECTION_CLOSE (type 0x1c) among `frames`, reading
// past the frames a server sends after its handshake; nothing when there is none.
inline std::optional<std::uint64_t> connection_close_code(const Bytes& frames) {
  std::size_t at = 0;
  auto skip = [&](int varints) {
    for (int i = 0; i < varints; ++i)
      if (!get_varint(frames, at)) return false;
    return true;
  };
  while (at < frames.size()) {
    auto type = get_varint(frames, at);
    if (!type) return std::nullopt;
    switch (*type) {
      case 0x00: case 0x01: case 0x1e: break;  // PADDING, PING, HANDSHAKE_DONE
      case 0x02: case 0x03: {  // ACK
        if (!skip(2)) return std::nullopt;
        auto ranges = get_varint(frames, at);
        if (!ranges || !skip(1 + 2 * static_cast<int>(std::min<std::uint64_t>(*ranges, 64)) + (*type == 0x03 ? 3 : 0)))
          return std::nullopt;
        break;
      }
      case 0x06: {  // CRYPTO
        if (!skip(1)) return std::nullopt;
        auto len = get_varint(frames, at);
        if (!len) return std::nullopt;
        at += *len;
        break;
      }
      case 0x07: {  // NEW_TOKEN
        auto len = get_varint(frames, at);
        if (!len) return std::nullopt;
        at += *len;
        break;
      }
      case 0x18: {  // NEW_CONNECTION_ID
        if (!skip(2) || at >= frames.size()) return std::nullopt;
        at += 1 + frames[at] + 16;
        break;
      }
      case 0x1a: case 0x1b: at += 8; break;  // PATH_CHALLENGE, PATH_RESPONSE
      case 0x10: case 0x12: case 0x13: case 0x14: case 0x16: case 0x17: case 0x19:
        if (!skip(1)) return std::nullopt;
        break;
      case 0x11: case 0x15:
        if (!skip(2)) return std::nullopt;
        break;
      case 0x04: if (!skip(3)) return std::nullopt; break;  // RESET_STREAM
      case 0x05: if (!skip(2)) return std::nullopt; break;  // STOP_SENDING
      case 0x1c: return get_varint(frames, at);
      default: return std::nullopt;  // 0x1d (the application's) or a frame not read here
    }
  }
  return std::nullopt;
}

}  // namespace ostrivel::quic::testing
