#pragma once
// SRTP and SRTCP keyed from the DTLS exporter. One session per direction: libsrtp2 for RTCP and
// what is received, our own sealer for outbound RTP (the per-viewer, per-packet path).
#include <memory>
#include <string>

#include "base/result.hpp"
#include "transport/dtls.hpp"
#include "webrtc/error.hpp"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace plugin_webrtc::transport {

class RtpSealer;

class SrtpSession {
 public:
  enum class Direction { Outbound, Inbound };
  // `key_salt` is the master key followed by the master salt, as SrtpKeyMaterial holds them.
  static ostrivel::Result<std::unique_ptr<SrtpSession>, WebRtcError> create(SrtpProfile profile,
                                                                           const std::string& key_salt,
                                                                           Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place; the buffer grows by the authentication tag (protect) or shrinks (unprotect).
  ostrivel::Result<void, WebRtcError> protect_rtp(std::string& packet);
  ostrivel::Result<void, WebRtcError> unprotect_rtp(std::string& packet);
  ostrivel::Result<void, WebRtcError> protect_rtcp(std::string& packet);
  ostrivel::Result<void, WebRtcError> unprotect_rtcp(std::string& packet);

 private:
  SrtpSession() = default;
  srtp_ctx_t* session_ = nullptr;
  std::unique_ptr<RtpSealer> sealer_;  // outbound sessions only
};

}  // namespace plugin_webrtc::transport
