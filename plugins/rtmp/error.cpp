/*
 * Builds RTMP error values and answers questions about them. Socket failures become Kind::Io and
 * carry a std::error_code beside the text. The is_ queries test the kind and that code, not the
 * wording, so a text can change without affecting them. to_string() joins kind and text into one
 * line, as the puller's error message uses it.
 */
#include "rtmp/error.hpp"

#include <boost/asio/error.hpp>

namespace plugin_rtmp {

// An empty text is replaced by the system's own message for ec.
RtmpError RtmpError::io(std::error_code ec, std::string text) {
  RtmpError e{Kind::Io, text.empty() ? ec.message() : std::move(text)};
  e.io_code_ = ec;
  return e;
}

// early changes only the wording; is_unexpected_eof() is true for both forms.
RtmpError RtmpError::eof(bool early) {
  std::error_code ec = make_error_code(boost::asio::error::eof);
  RtmpError e{Kind::Io, early ? "early eof" : "unexpected end of file"};
  e.io_code_ = ec;
  return e;
}

RtmpError RtmpError::write_zero() {
  RtmpError e{Kind::Io, "failed to write whole buffer"};
  e.io_code_ = std::make_error_code(std::errc::io_error);
  return e;
}

bool RtmpError::is_unexpected_eof() const {
  return kind_ == Kind::Io && io_code_ == make_error_code(boost::asio::error::eof);
}

// Looks at Io errors only, so Kind::Timeout and Kind::ConnectionTimeout give false here.
bool RtmpError::is_timed_out() const {
  return kind_ == Kind::Io && io_code_ == make_error_code(boost::asio::error::timed_out);
}

bool RtmpError::is_peer_gone() const {
  if (kind_ == Kind::ConnectionClosed || is_unexpected_eof()) return true;
  if (kind_ != Kind::Io) return false;
  // The default condition maps a platform code to the portable one, so the system's own
  // "connection reset" code compares equal to std::errc::connection_reset.
  const std::error_condition c = io_code_.default_error_condition();
  return c == std::errc::broken_pipe || c == std::errc::connection_reset || c == std::errc::connection_aborted ||
         c == std::errc::not_connected;
}

std::string RtmpError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::Handshake: return "Handshake failed: " + text_;
    case Kind::InvalidChunk: return "Invalid chunk: " + text_;
    case Kind::InvalidMessage: return "Invalid message: " + text_;
    case Kind::Amf: return "AMF error: " + text_;
    case Kind::Flv: return "FLV error: " + text_;
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::StreamNotFound: return "Stream not found: " + text_;
    case Kind::StreamAlreadyExists: return "Stream already exists: " + text_;
    case Kind::PermissionDenied: return "Permission denied: " + text_;
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::Timeout: return "Timeout: " + text_;
    case Kind::ConnectionTimeout: return "Connection timeout";
    case Kind::Internal: return "Internal error: " + text_;
  }
  return text_;
}

}  // namespace plugin_rtmp
