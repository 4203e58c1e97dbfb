#pragma once
// The one error type of the RTSP server, its message layer and the pull client.
#include <string>
#include <system_error>

namespace plugin_rtsp {

class RtspError {
 public:
  enum class Kind {
    Io,
    Parse,
    InvalidRequest,
    InvalidResponse,
    StreamNotFound,
    SessionNotFound,
    UnsupportedTransport,
    UnsupportedCodec,
    AuthenticationFailed,
    ConnectionClosed,
    Timeout,
    Protocol,
    Internal,
  };

  RtspError() = default;
  RtspError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}

  static RtspError io(std::error_code ec) {
    RtspError e(Kind::Io, ec.message());
    e.code_ = ec;
    return e;
  }
  static RtspError io_text(std::string t) { return {Kind::Io, std::move(t)}; }
  static RtspError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static RtspError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static RtspError invalid_response(std::string t) { return {Kind::InvalidResponse, std::move(t)}; }
  static RtspError stream_not_found(std::string t) { return {Kind::StreamNotFound, std::move(t)}; }
  static RtspError unsupported_transport(std::string t) { return {Kind::UnsupportedTransport, std::move(t)}; }
  static RtspError unsupported_codec(std::string t) { return {Kind::UnsupportedCodec, std::move(t)}; }
  static RtspError authentication_failed() { return {Kind::AuthenticationFailed, {}}; }
  static RtspError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static RtspError timeout() { return {Kind::Timeout, {}}; }
  static RtspError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static RtspError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static RtspError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  // A failed stream-manager or publisher call, carried as its display text.
  static RtspError from_media_error(std::string text) { return internal(std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::error_code io_code() const { return code_; }
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Internal;
  std::string text_;
  std::error_code code_;
};

}  // namespace plugin_rtsp
