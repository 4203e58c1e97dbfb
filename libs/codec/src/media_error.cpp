/*
 * Turns the codec library's error values into text in two styles. to_string gives a readable
 * message, mostly a fixed prefix followed by the stored text, while debug_string gives the kind's
 * name with its fields in parentheses and texts quoted. The kind decides which stored fields are
 * used, so a field set for a kind that does not use it never shows. Each error class repeats this
 * pair of switches, and a new kind has to be considered in both.
 */
#include "codec/media_error.hpp"

#include <fmt/core.h>

namespace ostrivel::codec {
namespace {

// A text in double quotes with quotes, backslashes and control bytes escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative where char is
  // signed and get escaped as control bytes. UTF-8 text therefore passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string io_text(const std::error_code& ec) {
  // The number is added only for the two standard categories, where it is an operating system or
  // errno code. On Linux a missing file reads "No such file or directory (os error 2)"; other
  // categories give their message alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

}  // namespace

// These names are also the first part of debug_string's output, so changing one changes that text
// too. With no default label, compilers can warn about an enumerator that has no case.
std::string_view to_string(MediaError::Kind k) noexcept {
  using K = MediaError::Kind;
  switch (k) {
    case K::StreamNotFound: return "StreamNotFound";
    case K::StreamAlreadyExists: return "StreamAlreadyExists";
    case K::Stream: return "Stream";
    case K::PublisherError: return "PublisherError";
    case K::PublisherNotReady: return "PublisherNotReady";
    case K::PublisherDisposed: return "PublisherDisposed";
    case K::SubscriberError: return "SubscriberError";
    case K::SubscriberNotFound: return "SubscriberNotFound";
    case K::TrackNotReady: return "TrackNotReady";
    case K::TrackDisposed: return "TrackDisposed";
    case K::NoVideoTrack: return "NoVideoTrack";
    case K::BufferOverflow: return "BufferOverflow";
    case K::BufferUnderflow: return "BufferUnderflow";
    case K::CodecError: return "CodecError";
    case K::InvalidCodec: return "InvalidCodec";
    case K::UnsupportedCodec: return "UnsupportedCodec";
    case K::DecoderError: return "DecoderError";
    case K::EncoderError: return "EncoderError";
    case K::InvalidFrame: return "InvalidFrame";
    case K::InvalidState: return "InvalidState";
    case K::InvalidInput: return "InvalidInput";
    case K::InvalidParameter: return "InvalidParameter";
    case K::InvalidData: return "InvalidData";
    case K::Timeout: return "Timeout";
    case K::KeyframeTimeout: return "KeyframeTimeout";
    case K::ChannelClosed: return "ChannelClosed";
    case K::ConfigError: return "ConfigError";
    case K::Config: return "Config";
    case K::PluginLoad: return "PluginLoad";
    case K::PluginNotFound: return "PluginNotFound";
    case K::Plugin: return "Plugin";
    case K::Network: return "Network";
    case K::Protocol: return "Protocol";
    case K::Session: return "Session";
    case K::Io: return "Io";
    case K::Database: return "Database";
    case K::Device: return "Device";
    case K::Ffmpeg: return "Ffmpeg";
    case K::Internal: return "Internal";
    case K::LimitExceeded: return "LimitExceeded";
    case K::Other: return "Other";
  }
  // Reached only by a value that matches no case.
  return "Other";
}

std::string MediaError::to_string() const {
  using K = Kind;
  // Cases that set a prefix meet at the end, where text_ is appended. Cases whose message is fixed
  // or built from another field return at once.
  const char* prefix = nullptr;
  switch (kind_) {
    case K::StreamNotFound: prefix = "stream not found: "; break;
    case K::StreamAlreadyExists: prefix = "stream already exists: "; break;
    case K::Stream: prefix = "stream error: "; break;
    case K::PublisherError: prefix = "publisher error: "; break;
    case K::PublisherNotReady: return "publisher not ready";
    case K::PublisherDisposed: return "publisher disposed";
    case K::SubscriberError: prefix = "subscriber error: "; break;
    // This kind carries its subscriber in id_, and text_ is not printed.
    case K::SubscriberNotFound: return fmt::format("subscriber not found: {}", id_);
    case K::TrackNotReady: return "track not ready";
    case K::TrackDisposed: return "track disposed";
    case K::NoVideoTrack: prefix = "no video track: "; break;
    case K::BufferOverflow: return "buffer overflow";
    case K::BufferUnderflow: return "buffer underflow";
    case K::CodecError: prefix = "codec error: "; break;
    case K::InvalidCodec: prefix = "invalid codec: "; break;
    case K::UnsupportedCodec: prefix = "unsupported codec: "; break;
    case K::DecoderError: prefix = "decoder error: "; break;
    case K::EncoderError: prefix = "encoder error: "; break;
    case K::InvalidFrame: prefix = "invalid frame: "; break;
    case K::InvalidState: prefix = "invalid state: "; break;
    case K::InvalidInput: prefix = "invalid input: "; break;
    case K::InvalidParameter: prefix = "invalid parameter: "; break;
    case K::InvalidData: prefix = "invalid data: "; break;
    case K::Timeout: return "operation timeout";
    case K::KeyframeTimeout:
      // The limit is printed by to_debug_string, so a duration of 1.5 seconds ends the message
      // with "within 1.5s".
      return fmt::format("keyframe timeout: no keyframe received within {}", to_debug_string(duration_));
    case K::ChannelClosed: return "channel closed";
    case K::ConfigError: prefix = "config error: "; break;
    case K::Config: prefix = "configuration error: "; break;
    case K::PluginLoad: prefix = "plugin load error: "; break;
    case K::PluginNotFound: prefix = "plugin not found: "; break;
    case K::Plugin: prefix = "plugin error: "; break;
    case K::Network: prefix = "network error: "; break;
    case K::Protocol: prefix = "protocol error: "; break;
    case K::Session: prefix = "session error: "; break;
    // A stored text takes precedence over the error code, which is described only when the text is
    // empty.
    case K::Io: return "io error: " + (text_.empty() ? io_text(io_) : text_);
    case K::Database: prefix = "database error: "; break;
    case K::Device: prefix = "device error: "; break;
    case K::Ffmpeg: prefix = "ffmpeg error: "; break;
    case K::Internal: prefix = "internal error: "; break;
    case K::LimitExceeded: prefix = "limit exceeded: "; break;
    // The text stands alone here, so an empty one gives an empty message.
    case K::Other: return text_;
  }
  return std::string(prefix ? prefix : "") + text_;
}

std::string MediaError::debug_string() const {
  using K = Kind;
  // The qualification is needed because the member to_string hides the free function of the same
  // name inside this class.
  const std::string name(codec::to_string(kind_));
  switch (kind_) {
    // These kinds have a fixed message in to_string as well, so there is no field to show.
    case K::PublisherNotReady:
    case K::PublisherDisposed:
    case K::TrackNotReady:
    case K::TrackDisposed:
    case K::BufferOverflow:
    case K::BufferUnderflow:
    case K::Timeout:
    case K::ChannelClosed:
      return name;
    case K::SubscriberNotFound: return fmt::format("{}({})", name, id_);
    case K::KeyframeTimeout: return fmt::format("{}({})", name, to_debug_string(duration_));
    // Follows the same choice between text and error code as to_string, so both styles describe
    // the same cause.
    case K::Io: return fmt::format("{}({})", name, quoted(text_.empty() ? io_text(io_) : text_));
    // Covers the kinds that carry only a text. An InvalidFrame with the text bad "x" prints as
    // InvalidFrame("bad \"x\"").
    default: return fmt::format("{}({})", name, quoted(text_));
  }
}

std::string BitstreamError::to_string() const {
  switch (kind_) {
    case Kind::InvalidData: return "Invalid data: " + text_;
    case Kind::UnsupportedCodec: return "Unsupported codec: " + text_;
    case Kind::MissingContext: return "Missing context: " + text_;
    // The one kind in this switch that leaves text_ out; debug_string does the same.
    case Kind::BufferTooSmall: return "Buffer too small";
    case Kind::ParseError: return "Parse error: " + text_;
  }
  return text_;
}

std::string BitstreamError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidData: return "InvalidData(" + quoted(text_) + ")";
    case Kind::UnsupportedCodec: return "UnsupportedCodec(" + quoted(text_) + ")";
    case Kind::MissingContext: return "MissingContext(" + quoted(text_) + ")";
    case Kind::BufferTooSmall: return "BufferTooSmall";
    case Kind::ParseError: return "ParseError(" + quoted(text_) + ")";
  }
  return text_;
}

std::string TranscodeError::to_string() const {
  switch (kind_) {
    case Kind::NotAvailable: return "Transcoding not available (feature not enabled)";
    case Kind::EncoderInit: return "Encoder initialization failed: " + text_;
    case Kind::DecoderInit: return "Decoder initialization failed: " + text_;
    case Kind::EncodeFailed: return "Encoding failed: " + text_;
    case Kind::DecodeFailed: return "Decoding failed: " + text_;
    // The only kind that uses both strings: text_ is the source codec and to_ the target, so the
    // order of the arguments gives the direction, as in "Opus -> AAC".
    case Kind::UnsupportedConversion: return fmt::format("Unsupported codec conversion: {} -> {}", text_, to_);
    case Kind::InvalidParams: return "Invalid audio parameters: " + text_;
  }
  return text_;
}

std::string TranscodeError::debug_string() const {
  switch (kind_) {
    case Kind::NotAvailable: return "NotAvailable";
    case Kind::EncoderInit: return "EncoderInit(" + quoted(text_) + ")";
    case Kind::DecoderInit: return "DecoderInit(" + quoted(text_) + ")";
    case Kind::EncodeFailed: return "EncodeFailed(" + quoted(text_) + ")";
    case Kind::DecodeFailed: return "DecodeFailed(" + quoted(text_) + ")";
    case Kind::UnsupportedConversion:
      // Two fields are printed with their names, so that source and target cannot be confused.
      return "UnsupportedConversion { from: " + quoted(text_) + ", to: " + quoted(to_) + " }";
    case Kind::InvalidParams: return "InvalidParams(" + quoted(text_) + ")";
  }
  return text_;
}

std::string PsDemuxError::to_string() const {
  switch (kind_) {
    case Kind::NeedMoreData: return "Need more data";
    // Padding to eight digits shows the whole 32-bit code: 0x1BA prints as 0x000001BA.
    // debug_string prints the same code in decimal, as 442.
    case Kind::InvalidStartCode: return fmt::format("Invalid start code: 0x{:08X}", code_);
    case Kind::ParseError: return "Parse error: " + text_;
    // Only the low byte is the stream ID. A code_ of 0x1E0 prints as 0xE0, and as 224 in
    // debug_string, which applies the same mask.
    case Kind::StreamIdNotFound: return fmt::format("Stream ID not found: 0x{:02X}", code_ & 0xFF);
    case Kind::BufferTooSmall: return "Buffer too small";
    case Kind::InvalidPacket: return "Invalid packet: " + text_;
  }
  return text_;
}

std::string PsDemuxError::debug_string() const {
  switch (kind_) {
    case Kind::NeedMoreData: return "NeedMoreData";
    case Kind::InvalidStartCode: return fmt::format("InvalidStartCode({})", code_);
    case Kind::ParseError: return "ParseError(" + quoted(text_) + ")";
    case Kind::StreamIdNotFound: return fmt::format("StreamIdNotFound({})", code_ & 0xFF);
    case Kind::BufferTooSmall: return "BufferTooSmall";
    case Kind::InvalidPacket: return "InvalidPacket(" + quoted(text_) + ")";
  }
  return text_;
}

}  // namespace ostrivel::codec
