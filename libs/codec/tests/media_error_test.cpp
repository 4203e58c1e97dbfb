/*
 * Pins the exact wording of the codec library's error types, in both the display form and the
 * debug form, which names the variant and quotes its strings. Also covers which errors carry an
 * underlying error code, how bind failures are reported, and the Duration type whose text appears
 * in the timeout messages.
 */
#include "codec/listener_failure.hpp"
#include "codec/media_error.hpp"

#include <gtest/gtest.h>

namespace ostrivel::codec {
namespace {

TEST(MediaError, DisplayTexts) {
  struct Case {
    MediaError e;
    const char* text;
  } cases[] = {
      {MediaError::stream_not_found("live/a"), "stream not found: live/a"},
      {MediaError::stream_already_exists("live/a"), "stream already exists: live/a"},
      {MediaError::publisher_not_ready(), "publisher not ready"},
      {MediaError::subscriber_not_found(42), "subscriber not found: 42"},
      {MediaError::keyframe_timeout(Duration::from_secs(5)), "keyframe timeout: no keyframe received within 5s"},
      {MediaError::keyframe_timeout(Duration::from_millis(1500)), "keyframe timeout: no keyframe received within 1.5s"},
      {MediaError::keyframe_timeout(Duration::from_millis(300)), "keyframe timeout: no keyframe received within 300ms"},
      {MediaError::timeout(), "operation timeout"},
      {MediaError::channel_closed(), "channel closed"},
      {MediaError::config_error("x"), "config error: x"},
      {MediaError::config("x"), "configuration error: x"},
      {MediaError::internal("boom"), "internal error: boom"},
      {MediaError::limit_exceeded("n"), "limit exceeded: n"},
      {MediaError::other("plain words"), "plain words"},
      {MediaError(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(MediaError, DebugForms) {
  // A variant without a value prints as a bare name. Text is quoted with inner quotes escaped, and
  // numbers and durations stand unquoted.
  EXPECT_EQ(MediaError::track_disposed().debug_string(), "TrackDisposed");
  EXPECT_EQ(MediaError::stream("a\"b").debug_string(), "Stream(\"a\\\"b\")");
  EXPECT_EQ(MediaError::subscriber_not_found(7).debug_string(), "SubscriberNotFound(7)");
  EXPECT_EQ(MediaError::keyframe_timeout(Duration::from_secs(5)).debug_string(), "KeyframeTimeout(5s)");
}

TEST(MediaError, OnlyIoHasASource) {
  const auto ec = std::make_error_code(std::errc::no_such_file_or_directory);
  const auto io = MediaError::io(ec);
  ASSERT_TRUE(io.source().has_value());
  EXPECT_EQ(*io.source(), ec);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and
  // may differ between platforms.
  EXPECT_EQ(io.to_string().rfind("io error: ", 0), 0u);
  EXPECT_FALSE(MediaError::internal("x").source().has_value());
}

// A bind failure reads as an I/O error with its own text, whatever the underlying cause was.
TEST(MediaError, BindFailureIsAnIoErrorWithItsOwnText) {
  const auto e = bind_failure("Failed to bind RTMP server to 0.0.0.0:1935: Permission denied");
  // The kind is Io although only a text was given, and both forms show that text unchanged.
  EXPECT_EQ(e.kind(), MediaError::Kind::Io);
  EXPECT_EQ(e.to_string(), "io error: Failed to bind RTMP server to 0.0.0.0:1935: Permission denied");
  EXPECT_EQ(e.debug_string(), "Io(\"Failed to bind RTMP server to 0.0.0.0:1935: Permission denied\")");
}

TEST(CodecErrors, DisplayTexts) {
  EXPECT_EQ(BitstreamError::invalid_data("No NAL units found").to_string(), "Invalid data: No NAL units found");
  EXPECT_EQ(BitstreamError::buffer_too_small().to_string(), "Buffer too small");
  EXPECT_EQ(BitstreamError::parse_error("SPS data too short").to_string(), "Parse error: SPS data too short");
  EXPECT_EQ(TranscodeError::not_available().to_string(), "Transcoding not available (feature not enabled)");
  EXPECT_EQ(TranscodeError::decoder_init("x").to_string(), "Decoder initialization failed: x");
  EXPECT_EQ(TranscodeError::unsupported_conversion("Opus", "MP3").to_string(),
            "Unsupported codec conversion: Opus -> MP3");
  // The variant with two values prints them as named fields, unlike the single-value form in
  // parentheses.
  EXPECT_EQ(TranscodeError::unsupported_conversion("Opus", "MP3").debug_string(),
            "UnsupportedConversion { from: \"Opus\", to: \"MP3\" }");
  EXPECT_EQ(TranscodeError::invalid_params("y").to_string(), "Invalid audio parameters: y");
  // Start codes are padded to eight hex digits and stream IDs to two, so 5 reads as 0x05.
  EXPECT_EQ(PsDemuxError::invalid_start_code(0x1BA).to_string(), "Invalid start code: 0x000001BA");
  EXPECT_EQ(PsDemuxError::stream_id_not_found(0xE0).to_string(), "Stream ID not found: 0xE0");
  EXPECT_EQ(PsDemuxError::stream_id_not_found(5).to_string(), "Stream ID not found: 0x05");
  EXPECT_EQ(PsDemuxError::need_more_data().to_string(), "Need more data");
}

TEST(Duration, DebugTextAndArithmetic) {
  EXPECT_EQ(to_debug_string(Duration{}), "0ns");
  EXPECT_EQ(to_debug_string(Duration::from_micros(2500)), "2.5ms");
  // C2 B5 is the micro sign in UTF-8.
  EXPECT_EQ(to_debug_string(Duration::from_nanos(1500)), "1.5\xC2\xB5s");
  // Arithmetic saturates: 500 ms minus 1 s gives zero, and adding to the maximum stays at the
  // maximum, where unsigned nanoseconds would otherwise wrap round. A negative chrono value also
  // becomes zero.
  EXPECT_EQ(Duration::from_millis(500) - Duration::from_secs(1), Duration{});
  EXPECT_EQ(Duration::from_millis(1500) - Duration::from_millis(700), Duration::from_millis(800));
  EXPECT_EQ(Duration::from_millis(700) + Duration::from_millis(800), Duration::from_millis(1500));
  EXPECT_EQ(Duration::max_value() + Duration::from_secs(1), Duration::max_value());
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-3)), Duration{});
  EXPECT_EQ(Duration::from_millis(1234).to_chrono(), std::chrono::milliseconds(1234));
  // The range is the full 64 bits of nanoseconds, with no value set aside as a marker.
  EXPECT_EQ(Duration::max_value().as_nanos(), UINT64_MAX);
}

}  // namespace
}  // namespace ostrivel::codec
