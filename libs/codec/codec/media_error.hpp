/*
 * Describes failures of the media path as values: a kind plus the payload that kind needs. Code
 * that fails builds one through a named factory; code that handles it reads the kind first and
 * then the matching accessor, or asks for display or debug text. Payload slots a kind does not use
 * keep their defaults, so an empty text, a zero number or a zero duration says nothing by itself.
 * There are no setters, and each object owns its strings.
 */
#pragma once
// Error values of the media path. Each has a fixed display text
// (to_string()) and a debug form (debug_string()).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "codec/duration.hpp"

namespace ostrivel::codec {

// The common error of publishing, subscribing, tracks, buffers and codecs.
class MediaError {
 public:
  // Some names lie close together but are separate values, such as Config and ConfigError, or
  // Stream and StreamNotFound. A handler that tests for one does not catch the other.
  enum class Kind : std::uint8_t {
    StreamNotFound, StreamAlreadyExists, Stream, PublisherError, PublisherNotReady, PublisherDisposed,
    SubscriberError, SubscriberNotFound, TrackNotReady, TrackDisposed, NoVideoTrack, BufferOverflow,
    BufferUnderflow, CodecError, InvalidCodec, UnsupportedCodec, DecoderError, EncoderError, InvalidFrame,
    InvalidState, InvalidInput, InvalidParameter, InvalidData, Timeout, KeyframeTimeout, ChannelClosed,
    ConfigError, Config, PluginLoad, PluginNotFound, Plugin, Network, Protocol, Session, Io, Database,
    Device, Ffmpeg, Internal, LimitExceeded, Other,
  };

  // Other("") so that result types can default-construct an error slot.
  MediaError() = default;
  // For variants with a text payload (others ignore the text).
  explicit MediaError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  // The text factories take their string by value and move it into the error, so a caller passing
  // a temporary pays for no copy. stream_not_found("live/a") sets the kind and the text and leaves
  // the id, duration and I/O code at their defaults.
  static MediaError stream_not_found(std::string t) { return MediaError(Kind::StreamNotFound, std::move(t)); }
  static MediaError stream_already_exists(std::string t) { return MediaError(Kind::StreamAlreadyExists, std::move(t)); }
  static MediaError stream(std::string t) { return MediaError(Kind::Stream, std::move(t)); }
  static MediaError publisher_error(std::string t) { return MediaError(Kind::PublisherError, std::move(t)); }
  // Kinds without a payload take no argument, so two errors built this way are equal.
  static MediaError publisher_not_ready() { return MediaError(Kind::PublisherNotReady); }
  static MediaError publisher_disposed() { return MediaError(Kind::PublisherDisposed); }
  static MediaError subscriber_error(std::string t) { return MediaError(Kind::SubscriberError, std::move(t)); }
  // The id is stored as a number, not as text: text() stays empty and subscriber_id() returns it.
  static MediaError subscriber_not_found(std::uint64_t id) {
    MediaError e(Kind::SubscriberNotFound);
    e.id_ = id;
    return e;
  }
  static MediaError track_not_ready() { return MediaError(Kind::TrackNotReady); }
  static MediaError track_disposed() { return MediaError(Kind::TrackDisposed); }
  static MediaError no_video_track(std::string t) { return MediaError(Kind::NoVideoTrack, std::move(t)); }
  static MediaError buffer_overflow() { return MediaError(Kind::BufferOverflow); }
  static MediaError buffer_underflow() { return MediaError(Kind::BufferUnderflow); }
  static MediaError codec_error(std::string t) { return MediaError(Kind::CodecError, std::move(t)); }
  static MediaError invalid_codec(std::string t) { return MediaError(Kind::InvalidCodec, std::move(t)); }
  static MediaError unsupported_codec(std::string t) { return MediaError(Kind::UnsupportedCodec, std::move(t)); }
  static MediaError decoder_error(std::string t) { return MediaError(Kind::DecoderError, std::move(t)); }
  static MediaError encoder_error(std::string t) { return MediaError(Kind::EncoderError, std::move(t)); }
  static MediaError invalid_frame(std::string t) { return MediaError(Kind::InvalidFrame, std::move(t)); }
  static MediaError invalid_state(std::string t) { return MediaError(Kind::InvalidState, std::move(t)); }
  static MediaError invalid_input(std::string t) { return MediaError(Kind::InvalidInput, std::move(t)); }
  static MediaError invalid_parameter(std::string t) { return MediaError(Kind::InvalidParameter, std::move(t)); }
  static MediaError invalid_data(std::string t) { return MediaError(Kind::InvalidData, std::move(t)); }
  static MediaError timeout() { return MediaError(Kind::Timeout); }
  // Unlike timeout(), this keeps a span, which duration() returns; two keyframe timeouts with
  // different spans are therefore unequal.
  static MediaError keyframe_timeout(Duration d) {
    MediaError e(Kind::KeyframeTimeout);
    e.duration_ = d;
    return e;
  }
  static MediaError channel_closed() { return MediaError(Kind::ChannelClosed); }
  static MediaError config_error(std::string t) { return MediaError(Kind::ConfigError, std::move(t)); }
  static MediaError config(std::string t) { return MediaError(Kind::Config, std::move(t)); }
  static MediaError plugin_load(std::string t) { return MediaError(Kind::PluginLoad, std::move(t)); }
  static MediaError plugin_not_found(std::string t) { return MediaError(Kind::PluginNotFound, std::move(t)); }
  static MediaError plugin(std::string t) { return MediaError(Kind::Plugin, std::move(t)); }
  static MediaError network(std::string t) { return MediaError(Kind::Network, std::move(t)); }
  static MediaError protocol(std::string t) { return MediaError(Kind::Protocol, std::move(t)); }
  static MediaError session(std::string t) { return MediaError(Kind::Session, std::move(t)); }
  // Keeps the error code itself, so a caller can compare it through source() instead of matching
  // text. text() is empty for an error built here, whereas one built from Kind::Io and a string
  // has the text and a default code.
  static MediaError io(std::error_code ec) {
    MediaError e(Kind::Io);
    e.io_ = ec;
    return e;
  }
  static MediaError database(std::string t) { return MediaError(Kind::Database, std::move(t)); }
  static MediaError device(std::string t) { return MediaError(Kind::Device, std::move(t)); }
  static MediaError ffmpeg(std::string t) { return MediaError(Kind::Ffmpeg, std::move(t)); }
  static MediaError internal(std::string t) { return MediaError(Kind::Internal, std::move(t)); }
  static MediaError limit_exceeded(std::string t) { return MediaError(Kind::LimitExceeded, std::move(t)); }
  static MediaError other(std::string t) { return MediaError(Kind::Other, std::move(t)); }

  Kind kind() const noexcept { return kind_; }
  // The text payload (empty for variants without one).
  const std::string& text() const noexcept { return text_; }
  // Set by subscriber_not_found() alone; 0 for other errors, so check the kind before using it.
  std::uint64_t subscriber_id() const noexcept { return id_; }
  Duration duration() const noexcept { return duration_; }

  // Display text, e.g. "stream not found: live/a".
  std::string to_string() const;
  // Variant name, with its payload in parentheses: StreamNotFound("live/a").
  std::string debug_string() const;
  // The wrapped I/O error for Io; empty for every other variant.
  std::optional<std::error_code> source() const {
    // The kind alone decides, not whether a code was set. An Io error built from text, as
    // bind_failure() does, returns a present optional holding a default error_code, whose value is
    // 0 and which tests false.
    if (kind_ == Kind::Io) return io_;
    return std::nullopt;
  }

  // Compares every payload slot, including those the kind does not use: a Timeout constructed with
  // a text differs from timeout(). The members are listed by hand, so a newly added field takes no
  // part in equality until it is named here.
  friend bool operator==(const MediaError& a, const MediaError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.id_ == b.id_ && a.duration_ == b.duration_ && a.io_ == b.io_;
  }

 private:
  // A default-constructed error equals other("") and is still an error value; nothing in it marks
  // success.
  Kind kind_ = Kind::Other;
  std::string text_;
  std::uint64_t id_ = 0;
  Duration duration_;
  std::error_code io_;
};

std::string_view to_string(MediaError::Kind k) noexcept;  // the variant name
// The free overloads let generic code write to_string(e) for these classes just as for the enums,
// found through the argument's namespace.
inline std::string to_string(const MediaError& e) { return e.to_string(); }

// Errors of NAL-unit splitting, SPS parsing and muxing.
class BitstreamError {
 public:
  enum class Kind : std::uint8_t { InvalidData, UnsupportedCodec, MissingContext, BufferTooSmall, ParseError };
  // Gives InvalidData with no text, the same value as invalid_data("").
  BitstreamError() = default;
  explicit BitstreamError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static BitstreamError invalid_data(std::string t) { return BitstreamError(Kind::InvalidData, std::move(t)); }
  static BitstreamError unsupported_codec(std::string t) { return BitstreamError(Kind::UnsupportedCodec, std::move(t)); }
  static BitstreamError missing_context(std::string t) { return BitstreamError(Kind::MissingContext, std::move(t)); }
  // Carries neither the needed nor the available size; the caller has to know them from context.
  static BitstreamError buffer_too_small() { return BitstreamError(Kind::BufferTooSmall); }
  static BitstreamError parse_error(std::string t) { return BitstreamError(Kind::ParseError, std::move(t)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string to_string() const;
  std::string debug_string() const;
  // Defaulted, so kind and text both count: two parse errors with different messages are unequal.
  // Compare kind() to test only the category.
  friend bool operator==(const BitstreamError&, const BitstreamError&) = default;

 private:
  Kind kind_ = Kind::InvalidData;
  std::string text_;
};
inline std::string to_string(const BitstreamError& e) { return e.to_string(); }

// Errors of the audio converters.
class TranscodeError {
 public:
  enum class Kind : std::uint8_t {
    NotAvailable, EncoderInit, DecoderInit, EncodeFailed, DecodeFailed, UnsupportedConversion, InvalidParams,
  };
  // Equals not_available(), so an error slot that was never filled in reads as that failure.
  TranscodeError() = default;
  explicit TranscodeError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static TranscodeError not_available() { return TranscodeError(Kind::NotAvailable); }
  static TranscodeError encoder_init(std::string t) { return TranscodeError(Kind::EncoderInit, std::move(t)); }
  static TranscodeError decoder_init(std::string t) { return TranscodeError(Kind::DecoderInit, std::move(t)); }
  static TranscodeError encode_failed(std::string t) { return TranscodeError(Kind::EncodeFailed, std::move(t)); }
  static TranscodeError decode_failed(std::string t) { return TranscodeError(Kind::DecodeFailed, std::move(t)); }
  // The one kind here with two texts: `from` goes into the common text slot and `to` into its own.
  // unsupported_conversion("Opus", "AAC") gives from() "Opus" and to() "AAC".
  static TranscodeError unsupported_conversion(std::string from, std::string to) {
    TranscodeError e(Kind::UnsupportedConversion, std::move(from));
    e.to_ = std::move(to);
    return e;
  }
  static TranscodeError invalid_params(std::string t) { return TranscodeError(Kind::InvalidParams, std::move(t)); }

  Kind kind() const noexcept { return kind_; }
  // The text payload; for UnsupportedConversion the `from` text.
  const std::string& text() const noexcept { return text_; }
  // The same slot as text(), so for other kinds it returns their message rather than a source
  // format. Check for UnsupportedConversion first.
  const std::string& from() const noexcept { return text_; }
  // Empty for kinds other than UnsupportedConversion.
  const std::string& to() const noexcept { return to_; }
  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const TranscodeError&, const TranscodeError&) = default;

 private:
  Kind kind_ = Kind::NotAvailable;
  std::string text_;
  std::string to_;
};
inline std::string to_string(const TranscodeError& e) { return e.to_string(); }

// Errors of the MPEG program-stream demuxer.
class PsDemuxError {
 public:
  enum class Kind : std::uint8_t { NeedMoreData, InvalidStartCode, ParseError, StreamIdNotFound, BufferTooSmall, InvalidPacket };
  // Equals need_more_data(). Code that treats this kind as a request to wait for input should not
  // be handed an error left at its default.
  PsDemuxError() = default;
  explicit PsDemuxError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static PsDemuxError need_more_data() { return PsDemuxError(Kind::NeedMoreData); }
  // The code is kept as a number for code(), and text() stays empty.
  static PsDemuxError invalid_start_code(std::uint32_t code) {
    PsDemuxError e(Kind::InvalidStartCode);
    e.code_ = code;
    return e;
  }
  static PsDemuxError parse_error(std::string t) { return PsDemuxError(Kind::ParseError, std::move(t)); }
  // Widens the 8-bit id into the slot that start codes use as well: stream_id_not_found(0xE0)
  // makes code() return 0xE0, and only the kind tells which meaning applies.
  static PsDemuxError stream_id_not_found(std::uint8_t id) {
    PsDemuxError e(Kind::StreamIdNotFound);
    e.code_ = id;
    return e;
  }
  static PsDemuxError buffer_too_small() { return PsDemuxError(Kind::BufferTooSmall); }
  static PsDemuxError invalid_packet(std::string t) { return PsDemuxError(Kind::InvalidPacket, std::move(t)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // The start code or stream id.
  std::uint32_t code() const noexcept { return code_; }
  std::string to_string() const;
  std::string debug_string() const;
  // Because the kind is compared too, a start code and a stream id with the same number remain
  // different errors.
  friend bool operator==(const PsDemuxError&, const PsDemuxError&) = default;

 private:
  Kind kind_ = Kind::NeedMoreData;
  std::string text_;
  // Stays 0 for kinds without a number; an id or code of 0 looks the same, so the kind must
  // decide.
  std::uint32_t code_ = 0;
};
inline std::string to_string(const PsDemuxError& e) { return e.to_string(); }

}  // namespace ostrivel::codec
