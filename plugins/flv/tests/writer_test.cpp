/*
 * Checks FLV output byte for byte: the file header, video tags for three codecs, audio tags, and
 * the channel count read from an AAC config. Expected bytes are written as hex text, so an offset
 * into that text is twice the byte offset, while substr on a tag itself counts bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "flv/writer.hpp"

using namespace plugin_flv;

namespace {
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  // Unsigned, so that 0xaf gives the indexes 10 and 15; a signed char would shift to a negative
  // index.
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}
}  // namespace

TEST(FlvWriter, HeaderBytesAndFlags) {
  FlvWriterState st{false, true, true};
  EXPECT_EQ(hex(flv_write_header(st)), "464c5601050000000900000000");
  EXPECT_TRUE(st.header_written);
  FlvWriterState v{false, false, true};
  EXPECT_EQ(hex(flv_write_header(v)).substr(8, 2), "01");
}

TEST(FlvWriter, AvcTagLayout) {
  FlvWriterState st;
  // timestamp 0x01020304: low 24 bits then the high byte as extension
  auto tag = flv_write_video_tag(st, 0x01020304u, true, false, 40, "ab");
  // Data size 7 is 5 AVC header bytes plus "ab"; 0x28 is the composition offset 40, and the
  // trailing 0x12 is 11 + 7.
  EXPECT_EQ(hex(tag), "09000007020304010000001701000028616200000012");
  auto inter = flv_write_video_tag(st, 0, false, true, 0, "");
  EXPECT_EQ(hex(inter.substr(11, 2)), "2700");
}

TEST(FlvWriter, ExtendedHeadersForHevcAndAv1) {
  FlvWriterState st;
  auto seq = flv_write_video_tag(st, 0, true, true, 0, "x", FlvVideoCodec::Hevc);
  EXPECT_EQ(hex(seq.substr(11)), "9068766331" "78" "00000011");
  auto frame = flv_write_video_tag(st, 0, false, false, 5, "x", FlvVideoCodec::Hevc);
  // Only this tag carries the 3-byte offset 000005: 1 + 4 + 3 + 1 data bytes plus 11 give 0x14,
  // against 0x11 without it.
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
  const Case cases[] = {{10, true, true, "af00"},  {10, false, true, "af01"}, {10, false, false, "ae01"},
                        {2, false, true, "2e"},    {7, false, true, "06"},    {8, true, true, "08"},
                        {9, false, true, "af01"}};
  for (const auto& c : cases) {
    FlvWriterState st;
    auto tag = flv_write_audio_tag(st, 1000, c.seq, "zz", c.format, c.stereo);
    const std::string h = c.header;
    // Sound header plus "zz": af00 gives 4, so the tag ends in 15 and is 19 bytes long.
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
  EXPECT_EQ(aac_config_channels(std::string("\x12\x10", 2)), 2u);  // LC 44.1 kHz stereo
  EXPECT_EQ(aac_config_channels(std::string("\x12\x08", 2)), 1u);  // LC 44.1 kHz mono
  // The channel bits follow 5 + 4 other bits, so they start in the second byte.
  EXPECT_EQ(aac_config_channels(std::string("\x12", 1)), 0u);
}
