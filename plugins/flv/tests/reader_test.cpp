/*
 * Follows FLV data from bytes to a publisher: sample_stream writes a small stream, tags_of cuts it
 * into tags, and publish_flv_tag turns these into calls that the fake publisher records for the
 * checks. One FlvPublishState accompanies all tags of a stream, so each test or case starts with a
 * new one. Other cases build single tags by hand to reach codecs and broken bodies the sample
 * lacks.
 */
#include <gtest/gtest.h>

#include "fake_publisher.hpp"
#include "flv/reader.hpp"
#include "codec/flv_writer.hpp"

namespace plugin_flv {
namespace {

using testing::make_fake;
namespace codec = ostrivel::codec;
using namespace ostrivel::codec::flv;

// Both sequence headers come first, then one frame of each kind. The last timestamp, 0x01234567,
// needs more than 24 bits and so uses the tag's extra timestamp byte.
std::string sample_stream() {
  FlvWriterState st{false, true, true};
  std::string s = flv_write_header(st);
  s += flv_write_video_tag(st, 0, true, true, 0, std::string("\x01\x64\x00\x1f\xff", 5));
  s += flv_write_audio_tag(st, 0, true, std::string("\x12\x10", 2), kSoundFormatAac);
  s += flv_write_video_tag(st, 40, true, false, 80, std::string("\x00\x00\x00\x01\x65", 5));
  s += flv_write_audio_tag(st, 0x01234567, false, "aac!", kSoundFormatAac);
  return s;
}

// The tags of a stream, cut as the pull client cuts them.
std::vector<FlvTag> tags_of(const std::string& bytes) {
  FlvTagReader r;
  std::vector<FlvTag> tags;
  EXPECT_TRUE(r.push(bytes, [&](FlvTag&& t) { tags.push_back(std::move(t)); }).ok());
  return tags;
}

TEST(FlvPublish, TagsBecomeTrackInformationSequenceHeadersAndFrames) {
  auto [fake, pub] = make_fake();
  FlvPublishState st;
  for (auto& t : tags_of(sample_stream())) publish_flv_tag(pub, t, st);
  auto& f = fake->fake;
  ASSERT_TRUE(f.vseq.has_value());
  EXPECT_EQ(f.vseq->view().substr(0, 2), std::string("\x17\x00", 2));  // stored with its FLV header
  ASSERT_TRUE(f.aseq.has_value());
  EXPECT_EQ(f.aseq->view(), std::string("\xAF\x00\x12\x10", 4));
  ASSERT_FALSE(f.audio_configs.empty());
  // The config bytes 0x12 0x10 hold rate index 4 and channel count 2, which means 44100 Hz stereo.
  // Only the latest configuration counts, since an earlier one may have been set.
  EXPECT_EQ(f.audio_configs.back().sample_rate, 44100u);
  EXPECT_EQ(f.audio_configs.back().channels, 2);
  ASSERT_EQ(f.frames.size(), 2u);
  EXPECT_TRUE(f.frames[0].video);
  EXPECT_EQ(f.frames[0].type, codec::FrameType::IDR);
  EXPECT_EQ(f.frames[0].dts.as_millis(), 40u);
  // Presentation time is the tag's timestamp plus its composition time: 40 + 80 = 120.
  EXPECT_EQ(f.frames[0].pts.as_millis(), 120u);
  EXPECT_EQ(f.frames[0].data, std::string("\x00\x00\x00\x01\x65", 5));
  EXPECT_FALSE(f.frames[1].video);
  EXPECT_EQ(f.frames[1].data, "aac!");
}

TEST(FlvPublish, BodiesByCodec) {
  struct Case {
    const char* name;
    std::string body;
    bool video;
    std::string frame;  // empty: no frame
    std::int64_t pts_ms;
    // Compared for video rows only; audio rows carry a filler.
    codec::VideoCodec vcodec;
  };
  // The explicit lengths keep zero bytes inside the bodies. Extended HEVC has a composition time
  // after its four-letter code, 0x28 = 40, so 20 + 40 = 60; the AV1 body has none and stays at 20.
  // The AV1 literal is split because the "a" would otherwise be read as part of the hex escape.
  // The two short bodies end before their headers do and must yield no frame.
  const std::vector<Case> cases = {
      // Composition time -40 at timestamp 20: presentation 0, never before 0.
      {"negative cts", std::string("\x27\x01\xFF\xFF\xD8xy", 7), true, "xy", 0, codec::VideoCodec::H264},
      {"legacy hevc", std::string("\x1C\x01\x00\x00\x00hv", 7), true, "hv", 20, codec::VideoCodec::H265},
      {"extended hevc", std::string("\x91hvc1\x00\x00\x28hv", 10), true, "hv", 60, codec::VideoCodec::H265},
      {"extended av1", std::string("\x91" "av01" "ob", 7), true, "ob", 20, codec::VideoCodec::AV1},
      {"short video", std::string("\x17\x01", 2), true, "", 0, codec::VideoCodec::H264},
      {"mu-law", std::string("\x82xyz", 4), false, "xyz", 20, codec::VideoCodec::H264},
      {"short audio", std::string("\xAF", 1), false, "", 0, codec::VideoCodec::H264},
  };
  for (const auto& c : cases) {
    auto [fake, pub] = make_fake();
    FlvPublishState st;
    publish_flv_tag(pub, FlvTag{c.video ? kTagVideo : kTagAudio, 20, codec::Bytes(c.body)}, st);
    auto& f = fake->fake;
    if (c.frame.empty()) {
      EXPECT_TRUE(f.frames.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(f.frames.size(), 1u) << c.name;
    EXPECT_EQ(f.frames[0].data, c.frame) << c.name;
    EXPECT_EQ(static_cast<std::int64_t>(f.frames[0].pts.as_millis()), c.pts_ms) << c.name;
    if (c.video) {
      // A single frame without a sequence header is enough to announce its codec, and does so
      // exactly once.
      ASSERT_EQ(f.video_configs.size(), 1u) << c.name;
      EXPECT_EQ(f.video_configs[0].codec, c.vcodec) << c.name;
    } else {
      ASSERT_EQ(f.audio_configs.size(), 1u) << c.name;
      EXPECT_EQ(f.audio_configs[0].codec, codec::AudioCodec::PCMU) << c.name;
    }
  }
}

TEST(FlvPublish, ExtendedHevcSequenceHeaderIsStoredInTheClassicForm) {
  auto [fake, pub] = make_fake();
  FlvPublishState st;
  publish_flv_tag(pub, FlvTag{kTagVideo, 0, codec::Bytes(std::string("\x90hvc1REC", 8))}, st);
  ASSERT_TRUE(fake->fake.vseq.has_value());
  // The byte 0x90 and the four-letter code are replaced by 0x1C, packet type 0 and three zero
  // composition bytes. Five header bytes give way to five, so REC still starts at offset 5.
  EXPECT_EQ(fake->fake.vseq->view(), std::string("\x1C\x00\x00\x00\x00REC", 8));
  EXPECT_TRUE(fake->fake.frames.empty());
}

}  // namespace
}  // namespace plugin_flv
