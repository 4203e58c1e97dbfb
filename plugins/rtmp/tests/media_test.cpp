/*
 * Feeds hand-built FLV tag bodies to the RTMP media parsers and compares codec, timing, header
 * flags and payload size with tables of expected values. Bad bodies must come back as errors whose
 * whole text matches, so rewording a message breaks these tests. The last two tests go past
 * parsing: one checks which video codecs publishing refuses, the other carries a parsed audio tag
 * through its track configuration into the body built for players.
 */
#include <gtest/gtest.h>

#include "rtmp/media.hpp"

namespace plugin_rtmp {
namespace {

Bytes b(std::initializer_list<uint8_t> v) { return Bytes(std::vector<uint8_t>(v)); }
// The tail may hold zero bytes, but a bare literal converted to string_view stops at the first
// one. Callers with such bytes therefore pass a std::string with an explicit length.
Bytes with(std::initializer_list<uint8_t> head, std::string_view tail) {
  std::vector<uint8_t> v(head);
  v.insert(v.end(), tail.begin(), tail.end());
  return Bytes(std::move(v));
}

TEST(RtmpMedia, AudioBodies) {
  // 0xAF has 10 (AAC) in its high four bits, and the next byte 0 marks a sequence header. The
  // remaining 0x12 0x10 splits into bits 00010 0100 0010: object type 2, rate index 4 (44100 Hz),
  // 2 channels.
  auto seq = parse_audio_tag(b({0xAF, 0x00, 0x12, 0x10}));
  ASSERT_TRUE(seq.ok());
  EXPECT_TRUE(seq->is_sequence_header);
  uint32_t rate = 0;
  uint8_t ch = 0;
  ASSERT_TRUE(parse_audio_specific_config(seq->data.data(), seq->data.size(), rate, ch));
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(ch, 2);

  auto raw = parse_audio_tag(with({0xAF, 0x01}, std::string(300, 'x')));
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(raw->is_sequence_header);
  EXPECT_EQ(raw->data.size(), 300u);

  // MP3 has no packet type byte, so one header byte is stripped and all of "abc" is data. 0x2F
  // reads as format 2, rate index 3 (44100), 16 bit, stereo.
  auto mp3 = parse_audio_tag(with({0x2F}, "abc"));
  ASSERT_TRUE(mp3.ok());
  EXPECT_EQ(mp3->data.size(), 3u);
  EXPECT_EQ(mp3->sample_rate, 44100u);
  EXPECT_TRUE(mp3->stereo);

  struct Bad {
    Bytes body;
    const char* text;
  };
  for (const auto& c : {Bad{b({}), "FLV error: Empty audio data"}, Bad{b({0xAF}), "FLV error: AAC data too short"},
                        Bad{b({0x90, 0}), "FLV error: Unknown audio codec: 9"}}) {
    auto r = parse_audio_tag(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(RtmpMedia, VideoBodies) {
  struct Case {
    Bytes body;
    uint8_t codec;
    uint8_t frame_type;
    int32_t cts;
    bool seq;
    std::size_t data_size;
  };
  // In the classic form 0x17 is frame type 1 with codec 7, followed by a packet type and a signed
  // 24-bit big-endian composition time: FF FF F6 gives -10. A set top bit selects the enhanced
  // form: 0x91 is frame type 1, packet type 1, then a FourCC and the time, while packet type 3
  // carries no time and reports 0. FourCC matching is case sensitive: "hVC1", like "vp09", yields
  // codec id 7 instead of 12.
  std::vector<Case> cases = {
      {with({0x17, 0, 0, 0, 0}, "cfg"), 7, 1, 0, true, 3},
      {with({0x27, 1, 0xFF, 0xFF, 0xF6}, "nal"), 7, 2, -10, false, 3},
      {with({0x17, 1, 0, 0, 0x28}, "nal"), 7, 1, 40, false, 3},
      {with({0x90}, "hvc1cfg"), 12, 1, 0, true, 3},
      {with({0x91}, std::string("hvc1\x00\x00\x21", 7) + "nal"), 12, 1, 33, false, 3},
      {with({0x93}, "hvc1nal"), 12, 1, 0, false, 3},
      {with({0x91}, std::string("vp09\x00\x00\x00", 7)), 7, 1, 0, false, 0},
      {with({0xA1}, std::string("hVC1\x00\x00\x00", 7)), 7, 2, 0, false, 0},
      {with({0x57, 1, 0, 0, 0}, "d"), 7, 5, 0, false, 1},
  };
  for (const auto& c : cases) {
    auto r = parse_video_tag(c.body);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->codec_id, c.codec);
    EXPECT_EQ(r->frame_type, c.frame_type);
    EXPECT_EQ(r->composition_time, c.cts);
    EXPECT_EQ(r->is_sequence_header, c.seq);
    EXPECT_EQ(r->data.size(), c.data_size);
  }
  struct Bad {
    Bytes body;
    const char* text;
  };
  // The short bodies each stop inside a field: two bytes before the end of the AVC header, after
  // three FourCC letters, and after two of the three time bytes.
  for (const auto& c : {Bad{b({}), "FLV error: Empty video data"}, Bad{b({0x67, 0}), "FLV error: Unknown frame type: 6"},
                        Bad{b({0x18, 0}), "FLV error: Unknown codec: 8"}, Bad{b({0x17, 1, 0}), "FLV error: AVC data too short"},
                        Bad{with({0x90}, "hvc"), "FLV error: Enhanced RTMP data too short"},
                        Bad{with({0x91}, std::string("av01\x00\x00", 6)), "FLV error: Enhanced RTMP coded frames too short"}}) {
    auto r = parse_video_tag(c.body);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace plugin_rtmp

namespace plugin_rtmp {
namespace {

// Video of the older FLV codecs is refused with its codec's name instead of being relayed under
// an H.264 label; the codecs the relay carries pass.
TEST(RtmpMedia, OlderFlvVideoCodecsAreRefusedByName) {
  struct Case {
    std::uint8_t first;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {0x12, "FLV error: Unsupported video codec: Sorenson H.263 (FLV codec id 2); H.264, H.265 and AV1 are relayed"},
      {0x22, "FLV error: Unsupported video codec: Sorenson H.263 (FLV codec id 2); H.264, H.265 and AV1 are relayed"},
      {0x14, "FLV error: Unsupported video codec: On2 VP6 (FLV codec id 4); H.264, H.265 and AV1 are relayed"},
      {0x13, "FLV error: Unsupported video codec: Screen video (FLV codec id 3); H.264, H.265 and AV1 are relayed"},
      {0x17, nullptr},
      {0x1C, nullptr},
  };
  for (const auto& c : cases) {
    // After the five header bytes come a four-byte length of 1 and one NAL byte, so the accepted
    // codecs get a well-formed body.
    const Bytes body(std::vector<std::uint8_t>{c.first, 1, 0, 0, 0, 0, 0, 0, 1, 0x65});
    auto r = publish_video_message(nullptr, body, 0);
    if (c.refusal) {
      ASSERT_FALSE(r.ok()) << int(c.first);
      EXPECT_EQ(r.error().to_string(), c.refusal);
    } else {
      EXPECT_TRUE(r.ok()) << int(c.first);
    }
  }
}

// The track configuration taken from a non-AAC sound header makes the players' audio bodies
// carry the publisher's own sound header byte (MP3 stays MP3, never AAC flags).
TEST(RtmpMedia, NonAacAudioKeepsItsSoundFormatForPlayers) {
  using ostrivel::codec::AudioCodec;
  struct Case {
    uint8_t first;
    AudioCodec codec;
    uint32_t rate;
    uint8_t player_first;  // first byte of the body players get
  };
  // The G.711 rows don't echo the byte exactly: 0x72 comes back as 0x70, with the sample size bit
  // cleared. Their rate is 8000 although the header's rate bits are 0.
  const Case cases[] = {{0x2F, AudioCodec::MP3, 44100, 0x2F}, {0x2A, AudioCodec::MP3, 22050, 0x2A},
                        {0x2E, AudioCodec::MP3, 44100, 0x2E}, {0x72, AudioCodec::PCMA, 8000, 0x70},
                        {0x82, AudioCodec::PCMU, 8000, 0x80}};
  for (const auto& c : cases) {
    auto tag = parse_audio_tag(with({c.first}, "frame"));
    ASSERT_TRUE(tag.ok()) << int(c.first);
    const auto cfg = non_aac_audio_config(*tag);
    EXPECT_EQ(cfg.codec, c.codec) << int(c.first);
    EXPECT_EQ(cfg.sample_rate, c.rate) << int(c.first);
    ostrivel::codec::AVFrame f;
    f.media_kind = ostrivel::codec::MediaKind::Audio;
    f.data = tag->data;
    f.audio_config = std::make_shared<const ostrivel::codec::AudioCodecConfig>(cfg);
    const auto& body = f.flv_audio_tag_body();
    ASSERT_GE(body.size(), 1u);
    EXPECT_EQ(body[0], c.player_first) << int(c.first);
    // The payload must follow the sound header directly; an AAC packet type byte slipped in
    // between would show up here.
    EXPECT_EQ(std::string(body.view().substr(1)), "frame");
  }
}

}  // namespace
}  // namespace plugin_rtmp
