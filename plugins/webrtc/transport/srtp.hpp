#pragma once
// SRTP and SRTCP with libsrtp2, keyed from the DTLS exporter. One session per direction.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "transport/dtls.hpp"
#include "webrtc/error.hpp"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace plugin_webrtc::transport {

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
};

}  // namespace plugin_webrtc::transport
