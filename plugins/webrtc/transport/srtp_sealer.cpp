/*
 * Encrypts and authenticates RTP, and does both directions of SRTCP, with OpenSSL under
 * AES-128-GCM or AES-128 counter mode with HMAC-SHA1. Each sealer derives its session keys once at
 * creation and keeps keyed contexts, so a packet costs only a new IV and the cipher and tag
 * passes. Per-SSRC entries hold the highest packet index seen or the SRTCP index, from which the
 * IVs are built; reusing an index for different content would reuse keystream. The contexts and
 * entries change on every call without a lock, so calls on one sealer must not overlap.
 */
#include "transport/srtp_sealer.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace plugin_webrtc::transport {
namespace {

constexpr std::size_t kKeyLen = 16;
// With the 16-byte key these give the two accepted key_salt sizes, 30 and 28 bytes.
constexpr std::size_t kCmSaltLen = 14, kGcmSaltLen = 12;
constexpr std::size_t kAuthKeyLen = 20, kCmTagLen = 10, kGcmTagLen = 16;

WebRtcError fail(const char* what) { return WebRtcError::dtls(std::string("SRTP ") + what); }

// The AES-CM key derivation (key derivation rate 0): the keystream of the master key from
// IV = (master salt XOR label << 48) * 2^16, as long as the session key wanted.
bool derive(const std::uint8_t* master_key, const std::uint8_t* master_salt14, std::uint8_t label,
            std::uint8_t* out, std::size_t len) {
  // The 14 salt bytes fill the front of the IV and the last two stay zero as the block counter.
  // Shifting the label by 48 bits puts it six bytes before the salt's last byte, 13, hence index
  // 7.
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), master_salt14, 14);
  iv[7] ^= label;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  // Encrypting zeros yields the bare keystream. The buffer also caps the length that can be asked
  // for; the longest key wanted here is 20 bytes.
  std::array<std::uint8_t, 64> zeros{};
  int n = 0;
  const bool ok = len <= zeros.size() && EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, master_key, iv.data()) == 1 &&
                  EVP_EncryptUpdate(c, out, &n, zeros.data(), static_cast<int>(len)) == 1 &&
                  static_cast<std::size_t>(n) == len;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Length of the RTP header with its CSRCs and extension, 0 when the packet is not RTP.
std::size_t header_length(const std::uint8_t* p, std::size_t size) {
  // A valid header is at least 12 bytes, so 0 is free to mean failure. The top two bits of the
  // first byte must hold RTP version 2.
  if (size < 12 || (p[0] >> 6) != 2) return 0;
  // The low four bits count CSRCs of 4 bytes each. With a first byte of 0x90 there are none but an
  // extension follows; if its length field says 2, the header is 12 + 4 + 8 = 24 bytes.
  std::size_t h = 12 + 4u * (p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (size < h + 4) return 0;
    h += 4 + 4u * ((std::size_t{p[h + 2]} << 8) | p[h + 3]);
  }
  // The extension length comes from the packet itself, so the sum is checked against the real size
  // before anyone uses it as an offset.
  return h <= size ? h : 0;
}

void put32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

// Session labels of the key derivation: SRTP's are 0 (cipher), 1 (authentication), 2 (salt);
// SRTCP's 3, 4 and 5.
struct Labels {
  std::uint8_t cipher, auth, salt;
};

// Derives a session's keys from the master key and salt (`key_salt`, `salt_len` bytes of salt)
// and keys its cipher context and, for AES-CM, its HMAC-SHA1; nullptr when that worked.
const char* key_session(const std::string& key_salt, std::size_t salt_len, bool gcm, Labels labels,
                        std::uint8_t* salt_out, EVP_CIPHER_CTX*& cipher, EVP_MAC_CTX*& mac) {
  // Expects key_salt to hold 16 + salt_len bytes, which both create methods check first.
  const auto* master = reinterpret_cast<const std::uint8_t*>(key_salt.data());
  std::uint8_t master_salt[14] = {};  // a GCM master salt is padded with zeros to the PRF's width
  std::memcpy(master_salt, master + kKeyLen, salt_len);
  std::uint8_t key[kKeyLen], auth[kAuthKeyLen];
  // The session salt is derived at the same length as the master salt, so a GCM session writes 12
  // bytes to salt_out and an AES-CM session 14.
  if (!derive(master, master_salt, labels.cipher, key, kKeyLen) ||
      !derive(master, master_salt, labels.salt, salt_out, salt_len))
    return "key derivation failed";
  // The contexts go straight into the sealer's members, so after an early error return its
  // destructor frees whatever was made.
  cipher = EVP_CIPHER_CTX_new();
  // Only the key is set here; each packet supplies its own IV. Counter mode runs the same
  // operation both ways, while SRTCP's open switches a GCM context to decryption itself.
  if (!cipher || EVP_CipherInit_ex(cipher, gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr(), nullptr, key, nullptr, 1) != 1)
    return "cipher set-up failed";
  // GCM makes its own tag, so such a session has no HMAC context.
  if (gcm) return nullptr;
  if (!derive(master, master_salt, labels.auth, auth, kAuthKeyLen)) return "key derivation failed";
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac) mac = EVP_MAC_CTX_new(hmac);
  // The MAC context holds its own reference to the algorithm, so this one can go at once; freeing
  // null is harmless.
  EVP_MAC_free(hmac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!mac || EVP_MAC_init(mac, auth, kAuthKeyLen, params) != 1) return "HMAC set-up failed";
  return nullptr;
}

}  // namespace

// Extends a 16-bit sequence number to a 48-bit index by choosing the rollover count that puts it
// closest to the highest seen. With count 0 and highest 65535, number 0 is less than 32767 and so
// belongs to count 1: index 65536. With count 1 and highest 5, number 65534 is a late packet of
// count 0. At count 0 there is no earlier round to step back to.
std::uint64_t RtpSealer::packet_index(std::uint32_t roc, std::uint16_t highest, std::uint16_t seq) {
  std::uint64_t v = roc;
  if (highest < 32768) {
    if (seq > highest && seq - highest > 32768 && roc > 0) v = roc - 1;
  } else if (seq < highest - 32768) {
    v = std::uint64_t{roc} + 1;
  }
  return (v << 16) | seq;
}

ostrivel::Result<std::unique_ptr<RtpSealer>, WebRtcError> RtpSealer::create(SrtpProfile profile,
                                                                           const std::string& key_salt) {
  const bool gcm = profile == SrtpProfile::AeadAes128Gcm;
  const std::size_t salt_len = gcm ? kGcmSaltLen : kCmSaltLen;
  // key_session copies from fixed offsets without a check of its own, so the exact length must be
  // settled here.
  if (key_salt.size() != kKeyLen + salt_len) return ostrivel::Err{fail("key material has the wrong length")};
  std::unique_ptr<RtpSealer> s(new RtpSealer());
  s->profile_ = profile;
  if (const char* why = key_session(key_salt, salt_len, gcm, {0x00, 0x01, 0x02}, s->salt_, s->cipher_, s->mac_))
    return ostrivel::Err{fail(why)};
  return s;
}

// Both free functions accept null, which covers GCM sessions and sealers whose set-up stopped
// halfway.
RtpSealer::~RtpSealer() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
}

// Encrypts the payload in place and appends the tag. The RTP header stays readable but is
// authenticated.
ostrivel::Result<void, WebRtcError> RtpSealer::seal(std::string& packet) {
  const bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
  const std::size_t size = packet.size();
  const std::size_t h = header_length(reinterpret_cast<const std::uint8_t*>(packet.data()), size);
  if (h == 0) return ostrivel::Err{fail("protect failed: not an RTP packet")};
  // Growing the string may move its buffer, so the pointers used from here on are taken after the
  // resize.
  packet.resize(size + (gcm ? kGcmTagLen : kCmTagLen));
  auto* p = reinterpret_cast<std::uint8_t*>(packet.data());
  const std::uint16_t seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  const std::uint32_t ssrc = (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) | p[11];

  Source* src = nullptr;
  for (auto& s : sources_)
    if (s.ssrc == ssrc) src = &s;
  // The first packet of an SSRC starts at rollover count 0, so its index is simply its sequence
  // number.
  std::uint64_t index = seq;
  if (!src) {
    sources_.push_back({ssrc, index});
  } else {
    index = packet_index(static_cast<std::uint32_t>(src->highest >> 16), static_cast<std::uint16_t>(src->highest), seq);
    // A retransmission gets the index it had before, and the highest never moves back. Were it to
    // follow old packets, the rollover count of later ones could come out wrong.
    if (index > src->highest) src->highest = index;
  }
  const auto roc = static_cast<std::uint32_t>(index >> 16);

  // Restores the packet's length, not its content: the payload may already be encrypted in place.
  auto failed = [&](const char* what) {
    packet.resize(size);
    return ostrivel::Err{fail(what)};
  };
  std::uint8_t* payload = p + h;
  const int payload_len = static_cast<int>(size - h);
  int n = 0;
  if (gcm) {
    // IV = (0x0000 || SSRC || ROC || SEQ) XOR session salt; the header is the associated data.
    std::uint8_t iv[12] = {};
    put32(iv + 2, ssrc);
    put32(iv + 6, roc);
    iv[10] = p[2];
    iv[11] = p[3];
    for (int i = 0; i < 12; ++i) iv[i] ^= salt_[i];
    // With cipher and key passed as null, OpenSSL keeps those set at creation and changes only the
    // IV. The update without an output buffer feeds the header as associated data, which has to
    // come before the payload.
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(cipher_, nullptr, &n, p, static_cast<int>(h)) != 1 ||
        (payload_len > 0 && EVP_EncryptUpdate(cipher_, payload, &n, payload, payload_len) != 1) ||
        EVP_EncryptFinal_ex(cipher_, payload + payload_len, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), p + size) != 1)
      return failed("protect failed");
    return {};
  }
  // IV = session salt * 2^16 XOR SSRC * 2^64 XOR index * 2^16.
  std::uint8_t iv[16] = {};
  std::memcpy(iv, salt_, kCmSaltLen);
  iv[4] ^= p[8], iv[5] ^= p[9], iv[6] ^= p[10], iv[7] ^= p[11];
  // Spreads the 48-bit index, high byte first, over bytes 8 to 13. Index 0x10002 (rollover 1,
  // sequence 2) changes byte 11 by 1 and byte 13 by 2. Bytes 14 and 15 stay zero for the block
  // counter.
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (8 * (5 - i)));
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
      (payload_len > 0 && EVP_EncryptUpdate(cipher_, payload, &n, payload, payload_len) != 1))
    return failed("protect failed");
  // Tag: HMAC-SHA1 over the packet and the rollover count, cut to 80 bits.
  std::uint8_t roc_bytes[4], tag[EVP_MAX_MD_SIZE];
  put32(roc_bytes, roc);
  std::size_t tag_len = 0;
  // A null key makes the HMAC start afresh with the key it already has. It runs after encryption,
  // over the ciphertext, and size leaves out the room for the tag. The rollover count is
  // authenticated but not sent: the receiver has to arrive at the same one.
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, p, size) != 1 ||
      EVP_MAC_update(mac_, roc_bytes, 4) != 1 || EVP_MAC_final(mac_, tag, &tag_len, sizeof tag) != 1 ||
      tag_len < kCmTagLen)
    return failed("protect failed");
  std::memcpy(p + size, tag, kCmTagLen);
  return {};
}

}  // namespace plugin_webrtc::transport

namespace plugin_webrtc::transport {
namespace {

constexpr std::size_t kRtcpHeader = 8;  // V/P/RC, type, length and the sender's SSRC stay in clear
constexpr std::uint32_t kEncrypted = 0x80000000u;
// The SRTCP index has 31 bits; the top bit of its word is the encrypted flag.
constexpr std::uint32_t kMaxIndex = 0x7fffffffu;
// Sources a peer's SRTCP may come from; WebRTC peers report from a handful, and the session's
// SSRC filter bounds them below this (named, learnt and reporting SSRCs together).
constexpr std::size_t kMaxRtcpSources = 48;

std::uint32_t get32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

}  // namespace

ostrivel::Result<std::unique_ptr<RtcpSealer>, WebRtcError> RtcpSealer::create(SrtpProfile profile,
                                                                             const std::string& key_salt) {
  const bool gcm = profile == SrtpProfile::AeadAes128Gcm;
  const std::size_t salt_len = gcm ? kGcmSaltLen : kCmSaltLen;
  if (key_salt.size() != kKeyLen + salt_len) return ostrivel::Err{fail("key material has the wrong length")};
  std::unique_ptr<RtcpSealer> s(new RtcpSealer());
  s->profile_ = profile;
  // RTP and SRTCP start from the same master key; the different labels are what give them separate
  // session keys.
  if (const char* why = key_session(key_salt, salt_len, gcm, {0x03, 0x04, 0x05}, s->salt_, s->cipher_, s->mac_))
    return ostrivel::Err{fail(why)};
  return s;
}

RtcpSealer::~RtcpSealer() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
}

// Finds or adds the entry for an SSRC. The reference holds only until sources_ next changes. Only
// seal uses this: open must not add an entry before the packet is authenticated.
RtcpSealer::Source& RtcpSealer::source(std::uint32_t ssrc) {
  for (auto& s : sources_)
    if (s.ssrc == ssrc) return s;
  sources_.push_back({ssrc, 0, {}});
  return sources_.back();
}

// Drops the index and replay window of an SSRC; if it comes back, it starts as a new source.
void RtcpSealer::forget(std::uint32_t ssrc) {
  std::erase_if(sources_, [ssrc](const Source& s) { return s.ssrc == ssrc; });
}

// Writes 12 bytes for GCM and 16 for AES-CM, so callers pass a buffer of 16.
bool RtcpSealer::iv_for(std::uint32_t ssrc, std::uint32_t index, std::uint8_t* iv) const {
  if (profile_ == SrtpProfile::AeadAes128Gcm) {
    // IV = (0x0000 || SSRC || 0x0000 || 0 || SRTCP index) XOR session salt.
    std::memset(iv, 0, 12);
    put32(iv + 2, ssrc);
    put32(iv + 8, index);
    for (int i = 0; i < 12; ++i) iv[i] ^= salt_[i];
    return true;
  }
  // As for RTP, with the SRTCP index in place of the packet index.
  std::memset(iv, 0, 16);
  std::memcpy(iv, salt_, kCmSaltLen);
  iv[4] ^= static_cast<std::uint8_t>(ssrc >> 24), iv[5] ^= static_cast<std::uint8_t>(ssrc >> 16);
  iv[6] ^= static_cast<std::uint8_t>(ssrc >> 8), iv[7] ^= static_cast<std::uint8_t>(ssrc);
  // The index sits in the low four of the six bytes that hold the packet index for RTP, so bytes 8
  // and 9 carry salt only.
  iv[10] ^= static_cast<std::uint8_t>(index >> 24), iv[11] ^= static_cast<std::uint8_t>(index >> 16);
  iv[12] ^= static_cast<std::uint8_t>(index >> 8), iv[13] ^= static_cast<std::uint8_t>(index);
  return true;
}

// Computes the full HMAC in a local buffer and hands out its first 10 bytes, so the caller needs
// no room for the rest.
bool RtcpSealer::tag_of(const std::uint8_t* p, std::size_t n, std::uint8_t* tag) {
  std::uint8_t full[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, p, n) != 1 ||
      EVP_MAC_final(mac_, full, &len, sizeof full) != 1 || len < kCmTagLen)
    return false;
  std::memcpy(tag, full, kCmTagLen);
  return true;
}

// Unlike RTP, SRTCP sends its index along, so the receiver has nothing to estimate.
ostrivel::Result<void, WebRtcError> RtcpSealer::seal(std::string& packet) {
  const bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
  const std::size_t size = packet.size();
  if (size < kRtcpHeader || (static_cast<std::uint8_t>(packet[0]) >> 6) != 2)
    return ostrivel::Err{fail("protect rtcp failed: not an RTCP packet")};
  const auto* head = reinterpret_cast<const std::uint8_t*>(packet.data());
  const std::uint32_t ssrc = get32(head + 4);
  Source& src = source(ssrc);
  // Wrapping round would repeat IVs under the same key, so the source can send no more once the 31
  // bits are used up.
  if (src.index == kMaxIndex) return ostrivel::Err{fail("protect rtcp failed: SRTCP index exhausted")};
  // The first packet gets index 1. The index is spent even when a later step fails, so no IV
  // serves two packets.
  const std::uint32_t index = ++src.index;
  const std::uint32_t trailer = kEncrypted | index;
  // A 28-byte packet grows to 42 bytes with AES-CM (4 of index, 10 of tag) and to 48 with GCM (16
  // of tag, 4 of index).
  packet.resize(size + 4 + (gcm ? kGcmTagLen : kCmTagLen));
  auto* p = reinterpret_cast<std::uint8_t*>(packet.data());
  auto failed = [&] {
    packet.resize(size);
    return ostrivel::Err{fail("protect rtcp failed")};
  };
  std::uint8_t* body = p + kRtcpHeader;
  const int body_len = static_cast<int>(size - kRtcpHeader);
  std::uint8_t iv[16];
  iv_for(ssrc, index, iv);
  int n = 0;
  if (gcm) {
    // header || ciphertext || tag || E+index; the header and the E+index word are associated data.
    std::uint8_t word[4];
    put32(word, trailer);
    if (EVP_CipherInit_ex(cipher_, nullptr, nullptr, nullptr, iv, 1) != 1 ||
        EVP_CipherUpdate(cipher_, nullptr, &n, p, static_cast<int>(kRtcpHeader)) != 1 ||
        EVP_CipherUpdate(cipher_, nullptr, &n, word, 4) != 1 ||
        (body_len > 0 && EVP_CipherUpdate(cipher_, body, &n, body, body_len) != 1) ||
        EVP_CipherFinal_ex(cipher_, body + body_len, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), p + size) != 1)
      return failed();
    // For GCM the index word follows the tag, the reverse of the AES-CM layout; open finds it by
    // the same rule.
    put32(p + size + kGcmTagLen, trailer);
    return {};
  }
  // header || ciphertext || E+index || tag over all that comes before it.
  if (EVP_CipherInit_ex(cipher_, nullptr, nullptr, nullptr, iv, 1) != 1 ||
      (body_len > 0 && EVP_CipherUpdate(cipher_, body, &n, body, body_len) != 1))
    return failed();
  // The index word has to be in place before the tag is computed, because the tag covers it.
  put32(p + size, trailer);
  if (!tag_of(p, size + 4, p + size + 4)) return failed();
  return {};
}

// Checks and decrypts one packet in place, then cuts it to the plain RTCP. The replay state
// changes only at the end, so a rejected packet leaves it as it was.
ostrivel::Result<void, WebRtcError> RtcpSealer::open(std::string& packet) {
  const bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
  const std::size_t tag_len = gcm ? kGcmTagLen : kCmTagLen;
  const std::size_t size = packet.size();
  // Guarantees room for header, index word and tag, so none of the offsets below can fall before
  // the buffer or yield a negative body length.
  if (size < kRtcpHeader + 4 + tag_len || (static_cast<std::uint8_t>(packet[0]) >> 6) != 2)
    return ostrivel::Err{fail("unprotect rtcp failed: too short")};
  auto* p = reinterpret_cast<std::uint8_t*>(packet.data());
  const std::uint32_t ssrc = get32(p + 4);
  // A 48-byte GCM packet has the word at 44, its last four bytes; a 42-byte AES-CM packet has it
  // at 28, before the 10-byte tag.
  const std::size_t word_at = gcm ? size - 4 : size - tag_len - 4;
  const std::uint32_t trailer = get32(p + word_at);
  const std::uint32_t index = trailer & kMaxIndex;
  const bool encrypted = (trailer & kEncrypted) != 0;

  // Replay first (cheap), then the tag, and only an authentic packet moves the window.
  Source* src = nullptr;
  // Looks the source up without adding it, as the SSRC is not yet authenticated.
  for (auto& s : sources_)
    if (s.ssrc == ssrc) src = &s;
  if (src) {
    if (index <= src->index) {
      const std::uint32_t behind = src->index - index;
      // Bit n of the window stands for the index n below the highest. With highest 100, index 97
      // tests bit 3. Anything as old as the window is long can no longer be judged and counts as
      // replayed.
      if (behind >= kReplayWindow || src->seen[behind]) return ostrivel::Err{fail("unprotect rtcp failed: replayed")};
    }
  } else if (sources_.size() >= kMaxRtcpSources) {
    // Bounds the list for new SSRCs only; sources already known go on working when it is full.
    return ostrivel::Err{fail("unprotect rtcp failed: too many sources")};
  }
  const std::size_t plain = gcm ? size - 4 - tag_len : word_at;  // end of the (encrypted) RTCP
  std::uint8_t iv[16];
  iv_for(ssrc, index, iv);
  int n = 0;
  std::uint8_t* body = p + kRtcpHeader;
  const int body_len = static_cast<int>(plain - kRtcpHeader);
  // GCM checks the tag in the final call, so the expected tag is set beforehand. The associated
  // data must be fed in the order seal used, header first and then the index word.
  if (gcm) {
    std::uint8_t* tag = p + plain;
    // Without the E flag everything before the tag is associated data and nothing is secret.
    const bool ok =
        EVP_CipherInit_ex(cipher_, nullptr, nullptr, nullptr, iv, 0) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen), tag) == 1 &&
        (encrypted ? EVP_CipherUpdate(cipher_, nullptr, &n, p, static_cast<int>(kRtcpHeader)) == 1
                   : EVP_CipherUpdate(cipher_, nullptr, &n, p, static_cast<int>(plain)) == 1) &&
        EVP_CipherUpdate(cipher_, nullptr, &n, p + word_at, 4) == 1 &&
        (!encrypted || body_len == 0 || EVP_CipherUpdate(cipher_, body, &n, body, body_len) == 1) &&
        EVP_CipherFinal_ex(cipher_, body + body_len, &n) == 1;
    // Decrypting in place has overwritten the body when the tag turns out wrong: the packet is dropped.
    if (!ok) return ostrivel::Err{fail("unprotect rtcp failed: authentication")};
  } else {
    std::uint8_t tag[kCmTagLen];
    // The tag is checked before anything is decrypted, so a forged packet keeps its bytes. The
    // comparison takes the same time wherever the tags differ, which gives away nothing about how
    // much matched.
    if (!tag_of(p, word_at + 4, tag) || CRYPTO_memcmp(tag, p + word_at + 4, kCmTagLen) != 0)
      return ostrivel::Err{fail("unprotect rtcp failed: authentication")};
    // Counter mode decrypts by encrypting again, hence the direction flag 1. A packet without the
    // E flag is authenticated but already plain.
    if (encrypted && body_len > 0 &&
        (EVP_CipherInit_ex(cipher_, nullptr, nullptr, nullptr, iv, 1) != 1 ||
         EVP_CipherUpdate(cipher_, body, &n, body, body_len) != 1))
      return ostrivel::Err{fail("unprotect rtcp failed")};
  }
  // The first authentic packet of a source sets its highest index, whatever the value, and marks
  // it as seen in bit 0.
  if (!src) {
    sources_.push_back({ssrc, index, {}});
    src = &sources_.back();
    src->seen.set(0);
  } else if (index > src->index) {
    // Slides the window up to the new highest: going from 100 to 103 moves the mark of 100 to bit
    // 3. The shift is capped at the window's length, which already clears every mark.
    src->seen <<= std::min<std::uint32_t>(index - src->index, kReplayWindow);
    src->index = index;
    src->seen.set(0);
  } else {
    // A late packet inside the window only gets its mark; the highest index stays.
    src->seen.set(src->index - index);
  }
  packet.resize(plain);
  return {};
}

}  // namespace plugin_webrtc::transport
