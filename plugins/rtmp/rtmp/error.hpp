#pragma once
// The one error type of all RTMP code: handshake, chunk stream, AMF0, media bodies,
// sessions and the pull client.
#include <string>
#include <system_error>

namespace plugin_rtmp {

class RtmpError {
 public:
  enum class Kind {
    Io,
    Handshake,
    InvalidChunk,
    InvalidMessage,
    Amf,
    Flv,
    ConnectionClosed,
    StreamNotFound,
    StreamAlreadyExists,
    PermissionDenied,
    Protocol,
    Timeout,
    ConnectionTimeout,
    Internal,
  };

  RtmpError() = default;
  RtmpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // An I/O failure; `ec` keeps its kind (end of file, reset, ...) for the callers.
  static RtmpError io(std::error_code ec, std::string text = {});
  // The unexpected end of the connection, with or without the text "early eof".
  static RtmpError eof(bool early);
  static RtmpError write_zero();
  static RtmpError handshake(std::string t) { return {Kind::Handshake, std::move(t)}; }
  static RtmpError invalid_chunk(std::string t) { return {Kind::InvalidChunk, std::move(t)}; }
  static RtmpError invalid_message(std::string t) { return {Kind::InvalidMessage, std::move(t)}; }
  static RtmpError amf(std::string t) { return {Kind::Amf, std::move(t)}; }
  static RtmpError flv(std::string t) { return {Kind::Flv, std::move(t)}; }
  static RtmpError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static RtmpError stream_not_found(std::string t) { return {Kind::StreamNotFound, std::move(t)}; }
  static RtmpError stream_already_exists(std::string t) { return {Kind::StreamAlreadyExists, std::move(t)}; }
  static RtmpError permission_denied(std::string t) { return {Kind::PermissionDenied, std::move(t)}; }
  static RtmpError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static RtmpError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static RtmpError connection_timeout() { return {Kind::ConnectionTimeout, {}}; }
  static RtmpError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  // A failed stream-manager or publisher call, carried as its display text.
  static RtmpError from_media_error(const std::string& media_error_text) { return internal(media_error_text); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::error_code io_code() const { return io_code_; }
  // True for the peer closing the connection where a new message could begin or inside one.
  bool is_unexpected_eof() const;
  // True for a peer that went away: the connection closed, reset or ended (broken pipe, reset
  // by peer, aborted, end of file). For a player that is how it leaves, not a fault.
  bool is_peer_gone() const;
  // A read or write that met its deadline.
  bool is_timed_out() const;
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Internal;
  std::string text_;
  std::error_code io_code_;
};

}  // namespace plugin_rtmp
