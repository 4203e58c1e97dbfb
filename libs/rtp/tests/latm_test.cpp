/*
 * Checks the LATM path from fmtp text to AudioSpecificConfig, and from a payload element to its
 * frames. The configuration cases run through parse_fmtp() first, so key lookup is covered as
 * well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "rtp/depacketizer.hpp"
#include "rtp/sdp.hpp"

namespace ostrivel::rtp {
namespace {

// Each accepted result is also fed to parse_audio_specific_config(), which shows that the repacked
// bytes are readable by the function that consumes them.
TEST(Latm, AudioSpecificConfigOfTheStreamMuxConfig) {
  struct Case {
    const char* fmtp;
    std::vector<uint8_t> asc;  // empty: none
  };
  const Case cases[] = {
      {"profile-level-id=1;cpresent=0;config=400023203FC0", {0x11, 0x90}},  // AAC-LC, 48 kHz, stereo
      {"cpresent=0;config=40002410", {0x12, 0x08}},                          // AAC-LC, 44.1 kHz, mono
      {"cpresent=0;config=C0002320", {}},                                    // audioMuxVersion 1
      {"cpresent=0;config=40", {}},                                          // too short
      {"cpresent=0", {}},
  };
  for (const auto& c : cases) {
    auto asc = latm_audio_specific_config(parse_fmtp(c.fmtp));
    // An empty vector marks input that must be refused, so the remaining checks do not apply.
    if (c.asc.empty()) {
      EXPECT_FALSE(asc) << c.fmtp;
      continue;
    }
    ASSERT_TRUE(asc) << c.fmtp;
    EXPECT_EQ(asc->to_vector(), c.asc) << c.fmtp;
    uint32_t rate = 0;
    uint8_t ch = 0;
    EXPECT_TRUE(parse_audio_specific_config(asc->span(), rate, ch)) << c.fmtp;
  }
  MediaDescription m;
  m.media_type = "audio";
  m.encoding_name = "MP4A-LATM";
  EXPECT_EQ(track_codec(m).kind, TrackCodec::Kind::AAC);
  EXPECT_TRUE(track_codec(m).latm);
}

TEST(Latm, FramesOfAnElement) {
  // The layout is two length bytes, 300 bytes of payload, then a second frame made of one length
  // byte and three data bytes.
  std::vector<uint8_t> element(2 + 300 + 4, 7);
  element[0] = 0xFF;  // 255 + 45 = 300
  element[1] = 45;
  const uint8_t tail[] = {3, 1, 2, 3};
  std::copy(std::begin(tail), std::end(tail), element.end() - 4);
  auto frames = depacketize_latm(element);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), 300u);
  EXPECT_EQ(frames[1].to_vector(), (std::vector<uint8_t>{1, 2, 3}));
  // A length past the end gives nothing more.
  EXPECT_TRUE(depacketize_latm(std::vector<uint8_t>{9, 1, 2}).empty());
  // An empty element must end without reading a length.
  EXPECT_TRUE(depacketize_latm(std::vector<uint8_t>{}).empty());
}

}  // namespace
}  // namespace ostrivel::rtp
