#pragma once
// Outbound SRTP for RTP packets (AES_CM_128_HMAC_SHA1_80 and AEAD_AES_128_GCM) on OpenSSL, with
// the session keys derived once and the cipher and MAC contexts keyed once: a packet costs one
// IV set-up, the cipher pass and the tag, with no allocation. Every media packet of every viewer
// goes through here, so it matters; RTCP and the inbound direction stay with libsrtp.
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

}  // namespace plugin_webrtc::transport
