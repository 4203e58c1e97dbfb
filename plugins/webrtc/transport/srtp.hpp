#pragma once
// SRTP and SRTCP keyed from the DTLS exporter. One session per direction: our own sealers on
// OpenSSL for outbound RTP (the per-viewer, per-packet path) and for SRTCP both ways, libsrtp2
// for the RTP that is received.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "transport/dtls.hpp"
#include "webrtc/error.hpp"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace plugin_webrtc::transport {

class RtpSealer;
class RtcpSealer;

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
  srtp_ctx_t* session_ = nullptr;       // inbound sessions only
  std::unique_ptr<RtpSealer> sealer_;  // outbound sessions only
  std::unique_ptr<RtcpSealer> rtcp_;
};

}  // namespace plugin_webrtc::transport
