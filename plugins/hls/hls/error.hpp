/*
 * Carries a failure as a kind plus either a text or a system error code. Code outside the class
 * picks the kind through the named factories, because the constructor that takes one is private,
 * and reads the result with kind(), text() or to_string().
 */
#pragma once
// The errors of the HLS plugin, each with its display text.
#include <cstdint>
#include <string>
#include <system_error>

namespace plugin_hls {

class HlsError {
 public:
  enum class Kind : std::uint8_t { Io, StreamNotFound, SegmentNotFound, PlaylistNotFound, InvalidRequest, Muxer, Internal };

  HlsError() = default;
  // Only the code is stored: text() stays empty for such an error, and to_string() supplies the
  // message.
  static HlsError io(std::error_code ec) {
    HlsError e(Kind::Io, {});
    e.ec_ = ec;
    return e;
  }
  static HlsError stream_not_found(std::string t) { return {Kind::StreamNotFound, std::move(t)}; }
  static HlsError segment_not_found(std::string t) { return {Kind::SegmentNotFound, std::move(t)}; }
  static HlsError playlist_not_found(std::string t) { return {Kind::PlaylistNotFound, std::move(t)}; }
  static HlsError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static HlsError muxer(std::string t) { return {Kind::Muxer, std::move(t)}; }
  static HlsError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "IO error: ...", "Stream not found: ...", ...
  std::string to_string() const;

 private:
  HlsError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  // A default-constructed error therefore prints as "Internal error: " with nothing after it.
  Kind kind_ = Kind::Internal;
  std::string text_;
  std::error_code ec_;
};

}  // namespace plugin_hls
