/*
 * Pairs a failure's kind, which code can branch on, with a free text for people. A static maker
 * fixes the kind and moves the text in; kind(), detail() and to_string() read them back.
 */
#pragma once
// The WebRTC plugin's error type; its texts appear in HTTP replies and logs.
#include <cstdint>
#include <string>

namespace plugin_webrtc {

class WebRtcError {
 public:
  // Each kind has one maker below, so a new kind needs its own maker to be built with a text.
  enum class Kind : std::uint8_t {
    Io,
    InvalidSdp,
    InvalidRequest,
    StreamNotFound,
    Stream,
    SessionNotFound,
    Ice,
    Dtls,
    Codec,
    ConnectionClosed,
    AuthenticationFailed,
    Internal,
    Stack,
    Track,
    Timeout,
  };

  // Gives Internal with an empty detail, from the member initializers.
  WebRtcError() = default;

  static WebRtcError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static WebRtcError invalid_sdp(std::string t) { return {Kind::InvalidSdp, std::move(t)}; }
  static WebRtcError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static WebRtcError stream_not_found(std::string t) { return {Kind::StreamNotFound, std::move(t)}; }
  static WebRtcError stream(std::string t) { return {Kind::Stream, std::move(t)}; }
  static WebRtcError session_not_found(std::string t) { return {Kind::SessionNotFound, std::move(t)}; }
  static WebRtcError ice(std::string t) { return {Kind::Ice, std::move(t)}; }
  static WebRtcError dtls(std::string t) { return {Kind::Dtls, std::move(t)}; }
  static WebRtcError codec(std::string t) { return {Kind::Codec, std::move(t)}; }
  // This kind and the next take no text, so detail() is empty and only the kind tells them apart.
  static WebRtcError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static WebRtcError authentication_failed() { return {Kind::AuthenticationFailed, {}}; }
  static WebRtcError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  static WebRtcError stack(std::string t) { return {Kind::Stack, std::move(t)}; }
  static WebRtcError track(std::string t) { return {Kind::Track, std::move(t)}; }
  static WebRtcError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The reference lives only as long as this error; copy the text to keep it longer.
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

 private:
  // Must stay non-explicit: the makers return braced lists, which would not compile otherwise.
  WebRtcError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_ = Kind::Internal;
  std::string detail_;
};

}  // namespace plugin_webrtc
