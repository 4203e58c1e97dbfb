#pragma once
// The one error type of the FLV plugin: the pull client, the tag reader and the recorder.
#include <string>
#include <system_error>

namespace plugin_flv {

class FlvError {
 public:
  enum class Kind { Io, StreamNotFound, InvalidRequest, ConnectionClosed, Write, AuthenticationFailed, Internal, Media };

  FlvError() = default;
  FlvError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static FlvError io(std::error_code ec) { return {Kind::Io, ec.message()}; }
  static FlvError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static FlvError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static FlvError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  // A failed stream-manager or publisher call, carried as its display text.
  static FlvError media(std::string media_error_text) { return {Kind::Media, std::move(media_error_text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "IO error: ...", "Invalid request: ...", "Ostrivel error: ..." and so on.
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Internal;
  std::string text_;
};

}  // namespace plugin_flv
