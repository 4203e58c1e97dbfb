#pragma once
// Outbound SRTP for RTP packets (AES_CM_128_HMAC_SHA1_80 and AEAD_AES_128_GCM) on OpenSSL, with
// the session keys derived once and the cipher and MAC contexts keyed once: a packet costs one
// IV set-up, the cipher pass and the tag, with no allocation. Every media packet of every viewer
// goes through here, so it matters. RtcpSealer does the same for SRTCP both ways (every viewer
// reports about once a second and is reported to as often); inbound RTP stays with libsrtp.
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "transport/dtls.hpp"
#include "webrtc/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace plugin_webrtc::transport {

class RtpSealer {
 public:
  // `key_salt` is the master key followed by the master salt (16 + 14 bytes for AES-CM, 16 + 12
  // for GCM), as the DTLS exporter gives them.
  static ostrivel::Result<std::unique_ptr<RtpSealer>, WebRtcError> create(SrtpProfile profile,
                                                                         const std::string& key_salt);
  ~RtpSealer();
  RtpSealer(const RtpSealer&) = delete;
  RtpSealer& operator=(const RtpSealer&) = delete;

  // Encrypts and authenticates one RTP packet in place; it grows by the tag. A packet sent again
  // (a retransmission) is sealed under the rollover count it was first sent with.
  ostrivel::Result<void, WebRtcError> seal(std::string& packet);

  // The packet index (rollover count << 16 | sequence number) a sequence number of an SSRC is
  // sealed under, given the highest one sent so far, as the receiver guesses it.
  static std::uint64_t packet_index(std::uint32_t roc, std::uint16_t highest, std::uint16_t seq);

 private:
  RtpSealer() = default;
  struct Source {
    std::uint32_t ssrc = 0;
    std::uint64_t highest = 0;  // highest packet index sealed
  };
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  std::uint8_t salt_[14] = {};
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;  // HMAC-SHA1, AES-CM only
  std::vector<Source> sources_;
};

// SRTCP (AES_CM_128_HMAC_SHA1_80 and AEAD_AES_128_GCM) on OpenSSL, keyed once per session. One
// sealer serves one direction: seal() for what we send, open() for what the peer sends, with
// the replay protection of the SRTCP index per sending source.
class RtcpSealer {
 public:
  static ostrivel::Result<std::unique_ptr<RtcpSealer>, WebRtcError> create(SrtpProfile profile,
                                                                          const std::string& key_salt);
  ~RtcpSealer();
  RtcpSealer(const RtcpSealer&) = delete;
  RtcpSealer& operator=(const RtcpSealer&) = delete;

  // Encrypts and authenticates one (compound) RTCP packet in place under the next SRTCP index
  // of its sender SSRC; it grows by the index word and the tag.
  ostrivel::Result<void, WebRtcError> seal(std::string& packet);
  // Checks and decrypts one SRTCP packet in place; it shrinks to the RTCP packet. A packet whose
  // index was taken already, or is older than the replay window, is refused.
  ostrivel::Result<void, WebRtcError> open(std::string& packet);
  // Drops what is kept of a sending source the session has given up.
  void forget(std::uint32_t ssrc);

  // How far back an index may lie behind the highest one taken and still be taken once.
  static constexpr std::uint32_t kReplayWindow = 128;

 private:
  RtcpSealer() = default;
  struct Source {
    std::uint32_t ssrc = 0;
    std::uint32_t index = 0;  // the last index sealed, or the highest taken
    std::bitset<kReplayWindow> seen;  // bit d: index - d was taken (inbound)
  };
  Source& source(std::uint32_t ssrc);
  bool iv_for(std::uint32_t ssrc, std::uint32_t index, std::uint8_t* iv) const;
  bool tag_of(const std::uint8_t* p, std::size_t n, std::uint8_t* tag);
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  std::uint8_t salt_[14] = {};
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;  // HMAC-SHA1, AES-CM only
  std::vector<Source> sources_;
};

}  // namespace plugin_webrtc::transport
