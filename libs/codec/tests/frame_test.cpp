/*
 * Exercises AVFrame and its FramePayload, which can start from NAL units, AVCC, Annex B or raw
 * bytes and convert to the other forms on demand. Results of conversions, keyframe checks and FLV
 * tag bodies are kept, so many tests ask twice or compare pointers. The rest covers how frame
 * type, codec and configuration decide the keyframe answer and the leading bytes of FLV bodies,
 * and what copies and clones keep.
 */
#include "codec/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_util.hpp"

namespace ostrivel::codec {
namespace {
using test::B;
using test::H;

// Only the codec is set; the other fields keep their defaults.
std::shared_ptr<const VideoCodecConfig> video_cfg(VideoCodec c) {
  VideoCodecConfig v;
  v.codec = c;
  return std::make_shared<const VideoCodecConfig>(v);
}

TEST(FramePayload, EmptyNalList) {
  const auto f = AVFrame::from_nalus(1, FrameType::P, Duration{}, Duration{}, {}, VideoCodec::H264);
  EXPECT_TRUE(f.data.empty());
  // An empty list is still a list. A null pointer means the payload has no NAL units to offer, as
  // with raw data. The conversions do return null here, and the FLV body shrinks to its 5-byte
  // header.
  ASSERT_NE(f.payload.nal_units(), nullptr);
  EXPECT_TRUE(f.payload.nal_units()->empty());
  EXPECT_EQ(f.payload.to_avcc(), nullptr);
  EXPECT_EQ(f.to_annexb(), nullptr);
  EXPECT_FALSE(f.contains_h264_idr());
  EXPECT_FALSE(f.contains_h265_irap());
  EXPECT_EQ(f.flv_video_tag_body().size(), 5u);
}

TEST(FramePayload, NalUnitsToAnnexBAndAvcc) {
  // The type says P, yet the frame counts as a keyframe because the third unit is an IDR slice:
  // 0x65 & 0x1F = 5.
  const auto f = AVFrame::from_nalus(3, FrameType::P, Duration::from_millis(40), Duration::from_millis(0),
                                     {B({0x67, 0x42}), B({0x68, 0xCE}), B({0x65, 0x88, 0x84})}, VideoCodec::H264);
  EXPECT_EQ(f.data, H("00000002 6742 00000002 68CE 00000003 658884"));
  ASSERT_NE(f.to_annexb(), nullptr);
  // The first unit gets a four-byte start code, later ones three bytes.
  EXPECT_EQ(*f.to_annexb(), H("00000001 6742 000001 68CE 000001 658884"));
  EXPECT_TRUE(f.contains_h264_idr());
  EXPECT_TRUE(f.is_keyframe());
  EXPECT_EQ(f.cts, Duration::from_millis(40));
  // 2 + 2 + 3 bytes of units and three 4-byte lengths, 19 in all.
  EXPECT_EQ(f.payload_size(), 7u + 12u);  // the AVCC cache is filled by from_nalus
  // Same buffer on every call: computed once.
  EXPECT_EQ(f.to_annexb(), f.to_annexb());
}

TEST(FramePayload, DtsAfterPtsGivesZeroCts) {
  const auto f = AVFrame::from_nalus(1, FrameType::P, Duration::from_millis(10), Duration::from_millis(50),
                                     {B({0x41, 0x9A})}, VideoCodec::H264);
  // 10 - 50 stops at zero instead of going negative, and the three composition time bytes of the
  // body follow.
  EXPECT_EQ(f.cts, Duration{});
  const Bytes& body = f.flv_video_tag_body();
  EXPECT_EQ(body[2], 0);
  EXPECT_EQ(body[3], 0);
  EXPECT_EQ(body[4], 0);
}

TEST(FramePayload, RawPayload) {
  AVFrame f;
  f.payload = FramePayload::raw();
  f.data = B({1, 2, 3, 4, 5});
  EXPECT_EQ(f.payload.nal_units(), nullptr);
  EXPECT_EQ(f.payload.to_avcc(), nullptr);
  EXPECT_EQ(f.payload_size(), 5u);
  // With no units to examine the frame is written as an inter frame, and data follows the header
  // unchanged.
  EXPECT_EQ(f.flv_video_tag_body(), H("27 01 000000 0102030405"));
}

TEST(FramePayload, TruncatedAvccYieldsNothingEveryTime) {
  AVFrame f;
  // The second length claims 9 bytes where 2 remain. The intact first unit is not returned either:
  // a broken payload gives nothing.
  const Bytes avcc = H("00000002 6742 00000009 6500");
  f.payload = FramePayload::from_avcc(avcc, VideoCodec::H264);
  f.data = avcc;
  // The second round makes sure that a remembered failure reads the same as a fresh one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.payload.nal_units(), nullptr);
    EXPECT_FALSE(f.contains_h264_idr());
    EXPECT_EQ(f.to_annexb(), nullptr);
  }
  EXPECT_EQ(f.payload_size(), avcc.size());
}

TEST(FramePayload, AnnexBSplitsOnDemand) {
  AVFrame f;
  // Mixes three- and four-byte start codes. Neither kind may leave a stray zero in the units, and
  // to_avcc gives each a four-byte length.
  f.payload = FramePayload::from_annexb(H("00000001 6742 000001 68CE 00000001 6588"), VideoCodec::H264);
  const auto* units = f.payload.nal_units();
  ASSERT_NE(units, nullptr);
  ASSERT_EQ(units->size(), 3u);
  EXPECT_EQ((*units)[2], H("6588"));
  ASSERT_NE(f.payload.to_avcc(), nullptr);
  EXPECT_EQ(*f.payload.to_avcc(), H("00000002 6742 00000002 68CE 00000002 6588"));
}

TEST(Keyframe, NestedAnnexBInsideOneUnit) {
  // The one unit is itself Annex B data. Its own first byte is 0x00 and the first nested unit is
  // 0x67, so the IDR slice is found only by splitting the unit and looking past its start.
  const auto f = AVFrame::from_nalus(1, FrameType::P, Duration{}, Duration{},
                                     {H("00000001 6742 000001 6588 8484")}, VideoCodec::H264);
  EXPECT_TRUE(f.contains_h264_idr());
}

TEST(Keyframe, Table) {
  struct Case {
    FrameType type;
    MediaKind kind;
    VideoCodec codec;
    std::uint8_t header;
    bool key;
  } cases[] = {
      {FrameType::IDR, MediaKind::Video, VideoCodec::H264, 0x41, true},
      {FrameType::I, MediaKind::Video, VideoCodec::VP9, 0x00, true},
      {FrameType::P, MediaKind::Video, VideoCodec::H264, 0x65, true},
      {FrameType::P, MediaKind::Video, VideoCodec::H264, 0x41, false},
      {FrameType::P, MediaKind::Video, VideoCodec::H265, 21 << 1, true},   // CRA
      {FrameType::P, MediaKind::Video, VideoCodec::H265, 16 << 1, true},   // BLA
      {FrameType::P, MediaKind::Video, VideoCodec::H265, 22 << 1, false},  // reserved IRAP
      {FrameType::P, MediaKind::Video, VideoCodec::H265, 1 << 1, false},
      {FrameType::P, MediaKind::Video, VideoCodec::AV1, 0x65, false},
      {FrameType::Unknown, MediaKind::Audio, VideoCodec::H264, 0x65, false},
  };
  for (const auto& c : cases) {
    auto f = AVFrame::from_nalus(1, c.type, Duration{}, Duration{}, {B({c.header, 0x01})}, c.codec);
    // Set before the first is_keyframe call, because the answer is kept from then on.
    f.media_kind = c.kind;
    EXPECT_EQ(f.is_keyframe(), c.key) << int(c.header) << " " << to_string(c.codec);
    EXPECT_EQ(f.is_keyframe(), c.key) << "asked again";
  }
  // The answer is kept per frame; a copy made to carry other units answers for its own.
  auto idr = AVFrame::from_nalus(1, FrameType::P, Duration{}, Duration{}, {B({0x65, 0x01})}, VideoCodec::H264);
  ASSERT_TRUE(idr.is_keyframe());
  AVFrame other = idr;
  // idr has already stored true, and the copy must not go on giving that answer once its units are
  // replaced.
  other.payload = FramePayload::from_nal_units({B({0x41, 0x01})}, VideoCodec::H264);
  EXPECT_FALSE(other.is_keyframe());
}

// The high half of the first byte is 1 for key and 2 for inter frames, the low half the codec: 7,
// C or D. A missing config gives 7 for the H.264 payload.
TEST(FlvBody, VideoFirstByte) {
  struct Case {
    VideoCodec payload_codec;
    std::shared_ptr<const VideoCodecConfig> cfg;
    std::uint8_t header;
    std::uint8_t first;
  } cases[] = {
      {VideoCodec::H264, nullptr, 0x65, 0x17},
      {VideoCodec::H264, video_cfg(VideoCodec::H264), 0x41, 0x27},
      {VideoCodec::H265, video_cfg(VideoCodec::H265), 19 << 1, 0x1C},
      {VideoCodec::AV1, video_cfg(VideoCodec::AV1), 0x12, 0x2D},
  };
  for (const auto& c : cases) {
    auto f = AVFrame::from_nalus(1, FrameType::P, Duration::from_millis(1234), Duration{}, {B({c.header, 0x77})},
                                 c.payload_codec);
    f.video_config = c.cfg;
    const Bytes& body = f.flv_video_tag_body();
    EXPECT_EQ(body[0], c.first);
    // 1234 ms is 0x4D2. The slice's end is exclusive, so these are bytes 1 to 4.
    EXPECT_EQ(body.slice(1, 5), H("01 0004D2"));
    EXPECT_EQ(body.slice_from(5), *f.payload.to_avcc());
  }
}

TEST(FlvBody, AudioFirstBytes) {
  struct Case {
    AudioCodec codec;
    std::uint32_t rate;
    std::uint8_t channels;
    std::uint8_t bits;
    Bytes prefix;
  } cases[] = {
      {AudioCodec::AAC, 44100, 2, 16, H("AF01")}, {AudioCodec::AAC, 44100, 1, 16, H("AF01")},
      {AudioCodec::AAC, 22050, 1, 16, H("AF01")}, {AudioCodec::PCMA, 8000, 1, 16, H("70")},
      {AudioCodec::PCMU, 8000, 1, 16, H("80")},   {AudioCodec::Opus, 48000, 2, 16, H("9F")},
      {AudioCodec::MP3, 8268, 1, 8, H("20")},     {AudioCodec::MP3, 8269, 1, 8, H("24")},
      {AudioCodec::G711, 22050, 2, 16, H("9B")},
  };
  for (const auto& c : cases) {
    AVFrame f;
    f.media_kind = MediaKind::Audio;
    f.data = B({0xDE, 0xAD});
    AudioCodecConfig a;
    a.codec = c.codec;
    a.sample_rate = c.rate;
    a.channels = c.channels;
    a.bits_per_sample = c.bits;
    f.audio_config = std::make_shared<const AudioCodecConfig>(a);
    const Bytes& body = f.flv_audio_tag_body();
    ASSERT_EQ(body.size(), c.prefix.size() + 2);
    EXPECT_EQ(body.slice(0, c.prefix.size()), c.prefix) << to_string(c.codec) << " " << c.rate;
    EXPECT_EQ(body.slice_from(c.prefix.size()), B({0xDE, 0xAD}));
  }
  AVFrame def;
  def.data = B({1});
  // Without an audio config the frame is written as AAC.
  EXPECT_EQ(def.flv_audio_tag_body(), H("AF01 01"));
}

TEST(FlvBody, CloneRebuildsBodiesWithEqualContent) {
  auto f = AVFrame::from_nalus(1, FrameType::IDR, Duration{}, Duration{}, {B({0x65, 1})}, VideoCodec::H264);
  const Bytes video = f.flv_video_tag_body();
  const Bytes audio = f.flv_audio_tag_body();
  const AVFrame copy = f.clone();
  // A clone drops the finished FLV bodies but keeps the AVCC cache, so rebuilding them needs no
  // new conversion.
  EXPECT_FALSE(copy.flv_video_body.filled());
  EXPECT_FALSE(copy.flv_audio_body.filled());
  EXPECT_TRUE(copy.payload.avcc_cache.filled());
  EXPECT_EQ(copy.flv_video_tag_body(), video);
  EXPECT_EQ(copy.flv_audio_tag_body(), audio);
}

TEST(FramePayload, ConcurrentReadersShareOneConversion) {
  auto frame = std::make_shared<const AVFrame>(AVFrame::from_nalus(
      1, FrameType::P, Duration{}, Duration{}, {B({0x67, 1}), B({0x68, 2}), B({0x65, 3})}, VideoCodec::H264));
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own slot only and needs no lock. The slots are
  // read after every join.
  std::vector<const Bytes*> annexb(kThreads);
  std::vector<const Bytes*> flv(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      annexb[i] = frame->to_annexb();
      flv[i] = &frame->flv_video_tag_body();
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 1; i < kThreads; ++i) {
    // Equal addresses, not just equal bytes: all readers must get the one stored result.
    EXPECT_EQ(annexb[i], annexb[0]);
    EXPECT_EQ(flv[i], flv[0]);
  }
}

TEST(Enums, PrintedNames) {
  EXPECT_EQ(to_string(FrameType::IDR), "IDR");
  EXPECT_EQ(to_string(FrameType::Unknown), "Unknown");
  EXPECT_EQ(to_string(MediaKind::Audio), "Audio");
  EXPECT_EQ(to_string(VideoCodec::H265), "H265");
  EXPECT_EQ(to_string(VideoCodec::AV1), "AV1");
  EXPECT_EQ(to_string(AudioCodec::Opus), "Opus");
  EXPECT_EQ(to_string(AudioCodec::G711), "G711");
  // Pins the numeric value as well as the name, so a renumbering of the enumerators is noticed.
  EXPECT_EQ(static_cast<int>(AudioCodec::Unknown), 6);
  EXPECT_EQ(sizeof(FrameType), 1u);
}

}  // namespace
}  // namespace ostrivel::codec
