/*
 * Turns an RtspError into one line of text for logs and callers, as a prefix for its kind followed
 * by the stored detail.
 */
#include "rtsp/error.hpp"

namespace plugin_rtsp {

std::string RtspError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::Parse: return "Parse error: " + text_;
    case Kind::InvalidRequest: return "Invalid request: " + text_;
    case Kind::InvalidResponse: return "Invalid response: " + text_;
    case Kind::StreamNotFound: return "Stream not found: " + text_;
    case Kind::SessionNotFound: return "Session not found: " + text_;
    case Kind::UnsupportedTransport: return "Unsupported transport: " + text_;
    case Kind::UnsupportedCodec: return "Unsupported codec: " + text_;
    // This kind and the next have fixed wording and ignore any stored text.
    case Kind::AuthenticationFailed: return "Authentication failed";
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::Timeout: return text_.empty() ? "Timeout" : "Timeout: " + text_;
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::Internal: return "Internal error: " + text_;
  }
  // Reached only if kind_ holds a value that no case names.
  return text_;
}

}  // namespace plugin_rtsp
