/*
 * Checks the FLV writer byte by byte, mostly by comparing hex dumps of its output with fixed
 * strings. A tag is 11 header bytes, the body, and a 4-byte trailer holding header plus body
 * length, so offset 11 in these tests is where the body starts. Further tests cover the helpers
 * that supply the writer's inputs: AAC channel count, sound format and the bare video
 * configuration record.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/flv_writer.hpp"

using namespace ostrivel::codec::flv;

namespace {
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  // Must be unsigned: a negative char would index before the digit table.
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}
}  // namespace

TEST(FlvWriter, HeaderBytesAndFlags) {
  FlvWriterState st{false, true, true};
  // Nine header bytes, then a zero size for the tag before the first. Flags 05 are audio (4) plus
  // video (1).
  EXPECT_EQ(hex(flv_write_header(st)), "464c5601050000000900000000");
  EXPECT_TRUE(st.header_written);
  FlvWriterState v{false, false, true};
  EXPECT_EQ(hex(flv_write_header(v)).substr(8, 2), "01");
}

TEST(FlvWriter, AvcTagLayout) {
  FlvWriterState st;
  // timestamp 0x01020304: low 24 bits then the high byte as extension
  auto tag = flv_write_video_tag(st, 0x01020304u, true, false, 40, "ab");
  // Body size 7 is a 5-byte video header plus "ab", 40 ms appears as 000028, and the trailer is 11
  // + 7 = 0x12.
  EXPECT_EQ(hex(tag), "09000007020304010000001701000028616200000012");
  auto inter = flv_write_video_tag(st, 0, false, true, 0, "");
  EXPECT_EQ(hex(inter.substr(11, 2)), "2700");
}

TEST(FlvWriter, ExtendedHeadersForHevcAndAv1) {
  FlvWriterState st;
  auto seq = flv_write_video_tag(st, 0, true, true, 0, "x", FlvVideoCodec::Hevc);
  EXPECT_EQ(hex(seq.substr(11)), "9068766331" "78" "00000011");
  auto frame = flv_write_video_tag(st, 0, false, false, 5, "x", FlvVideoCodec::Hevc);
  // Only this HEVC frame carries a composition time, so its body is 1 + 4 + 3 + 1 = 9 bytes and
  // the trailer 0x14. The AV1 frame is also given 5 ms but leaves it out, hence body size 6.
  EXPECT_EQ(hex(frame.substr(11)), "a168766331000005" "78" "00000014");
  auto av1 = flv_write_video_tag(st, 0, true, false, 5, "x", FlvVideoCodec::Av1);
  EXPECT_EQ(hex(av1.substr(11)), "9161763031" "78" "00000011");
  EXPECT_EQ(hex(av1.substr(1, 3)), "000006");
}

TEST(FlvWriter, AudioSoundHeaders) {
  struct Case {
    std::uint8_t format;
    bool seq;
    bool stereo;
    const char* header;
  };
  // Format 10 has a second byte, 00 for the sequence header and 01 for data, and stays at rate and
  // size bits f. The rows for 2, 7 and 8 expect one byte, even with seq set. Format 9 is expected
  // to come out as AAC.
  const Case cases[] = {{10, true, true, "af00"},  {10, false, true, "af01"}, {10, false, false, "ae01"},
                        {2, false, true, "2f"},    {2, false, false, "2e"},   {7, false, true, "76"},
                        {8, true, true, "88"},
                        {9, false, true, "af01"}};
  for (const auto& c : cases) {
    FlvWriterState st;
    auto tag = flv_write_audio_tag(st, 1000, c.seq, "zz", c.format, c.stereo);
    const std::string h = c.header;
    // Header bytes plus the two of "zz". For "af00" that is 4, so the trailer ends in 15 and the
    // tag has 19 bytes.
    const std::size_t data = h.size() / 2 + 2;
    EXPECT_EQ(hex(tag.substr(0, 1)), "08");
    EXPECT_EQ(static_cast<unsigned char>(tag[3]), data);
    EXPECT_EQ(hex(tag.substr(4, 4)), "0003e800");
    EXPECT_EQ(hex(tag.substr(11, h.size() / 2)), h) << int(c.format);
    EXPECT_EQ(static_cast<unsigned char>(tag.back()), data + 11);
    EXPECT_EQ(tag.size(), 11 + data + 4);
  }
}

TEST(FlvWriter, AacChannelsFromConfig) {
  // The channel count sits in bits 3 to 6 of the second byte: 0x10 gives 2, 0x08 gives 1. A config
  // too short to hold it gives 0.
  EXPECT_EQ(aac_config_channels(std::string("\x12\x10", 2)), 2u);  // LC 44.1 kHz stereo
  EXPECT_EQ(aac_config_channels(std::string("\x12\x08", 2)), 1u);  // LC 44.1 kHz mono
  EXPECT_EQ(aac_config_channels(std::string("\x12", 1)), 0u);
}

// A B-frame stream: the tag carries the decoding time, the composition time the rest, so the
// tag timestamps of frames in decoding order never go backwards.
TEST(FlvWriter, VideoFrameStampedWithDecodingTime) {
  using ostrivel::codec::Duration;
  struct Case {
    std::uint64_t pts_ms, dts_ms;
    const char* ts;
    const char* cts;
  };
  // In the first row 2080 is 0x820 and 2160 - 2080 = 80 is 0x50. In the second the tag still takes
  // the decoding time, 2120 = 0x848.
  const Case cases[] = {{2160, 2080, "00082000", "000050"},  // B-frame offset 80 ms
                        {2040, 2120, "00084800", "000000"},  // pts before dts counts as 0
                        {1000, 1000, "0003e800", "000000"}};
  for (const auto& c : cases) {
    FlvWriterState st;
    auto tag = flv_write_video_frame(st, FlvVideoTime::of(Duration::from_millis(c.pts_ms), Duration::from_millis(c.dts_ms)),
                                     false, "ab");
    EXPECT_EQ(hex(tag.substr(4, 4)), c.ts) << c.pts_ms;
    EXPECT_EQ(hex(tag.substr(13, 3)), c.cts) << c.pts_ms;
  }
}

TEST(FlvWriter, SoundFormatOnlyForCodecsFlvCarries) {
  using ostrivel::codec::AudioCodec;
  EXPECT_EQ(flv_sound_format(AudioCodec::AAC), std::optional<std::uint8_t>(10));
  EXPECT_EQ(flv_sound_format(AudioCodec::MP3), std::optional<std::uint8_t>(2));
  EXPECT_EQ(flv_sound_format(AudioCodec::PCMA), std::optional<std::uint8_t>(7));
  EXPECT_EQ(flv_sound_format(AudioCodec::PCMU), std::optional<std::uint8_t>(8));
  // No value at all, so a caller can tell that FLV has no format for these.
  EXPECT_FALSE(flv_sound_format(AudioCodec::Opus));
  EXPECT_FALSE(flv_sound_format(AudioCodec::G711));
  EXPECT_FALSE(flv_sound_format(AudioCodec::Unknown));
}

// Stored sequence headers arrive bare, with the legacy prefix or with the enhanced one; the
// record is the same in every case, so a player sees one header, not a header inside a header.
TEST(FlvWriter, VideoConfigRecordDropsEitherPrefix) {
  const std::string rec("\x01\x64\x00\x1f", 4);
  // All three kinds of prefix are five bytes long, while the bare record starts directly with 01.
  const std::string cases[] = {rec, std::string("\x17\x00\x00\x00\x00", 5) + rec,
                               std::string("\x1c\x00\x00\x00\x00", 5) + rec, std::string("\x90" "hvc1", 5) + rec,
                               std::string("\x90" "av01", 5) + rec};
  for (const auto& c : cases) EXPECT_EQ(hex(std::string(flv_video_config_record(c))), hex(rec)) << hex(c);
  FlvWriterState st;
  auto tag = flv_write_video_tag(st, 0, true, true, 0, flv_video_config_record(std::string("\x90" "hvc1", 5) + rec),
                                 FlvVideoCodec::Hevc);
  // Five bytes of enhanced header followed by the four of the record. A prefix left in place would
  // show up between them.
  EXPECT_EQ(hex(tag.substr(11, 9)), "9068766331" + hex(rec));
}
