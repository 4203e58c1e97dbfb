/*
 * Turns a WebRTC failure into one line of text, used in logs and in the HTTP error replies.
 */
#include "webrtc/error.hpp"

namespace plugin_webrtc {

std::string WebRtcError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + detail_;
    case Kind::InvalidSdp: return "Invalid SDP: " + detail_;
    case Kind::InvalidRequest: return "Invalid request: " + detail_;
    case Kind::StreamNotFound: return "Stream not found: " + detail_;
    case Kind::Stream: return "Stream error: " + detail_;
    case Kind::SessionNotFound: return "Session not found: " + detail_;
    case Kind::Ice: return "ICE error: " + detail_;
    case Kind::Dtls: return "DTLS error: " + detail_;
    case Kind::Codec: return "Codec error: " + detail_;
    // This kind and the next have a fixed text and leave detail_ out.
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::AuthenticationFailed: return "Authentication failed";
    case Kind::Internal: return "Internal error: " + detail_;
    case Kind::Stack: return "WebRTC transport error: " + detail_;
    case Kind::Track: return "Track error: " + detail_;
    case Kind::Timeout: return "Timeout: " + detail_;
  }
  // Reached only by a value outside the enum. With no default label the compiler can warn when a
  // new kind has no case.
  return detail_;
}

}  // namespace plugin_webrtc
