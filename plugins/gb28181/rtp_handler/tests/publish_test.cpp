/*
 * Hands hand-built video and audio frames to a PublisherEntry and checks which codec settings and
 * writes reach a fake publisher. Fixture supplies a session manager holding one session, dev_1,
 * which by default is already activated with that publisher. The entry is given the call id, the
 * sessions and the streams; it uses the session's publisher or, when there is none, publishes the
 * session's path through the fake streams. Results are read back from the fakes, so each case
 * builds a new Fixture and its counts start at zero.
 */
#include "rtp_handler/publish.hpp"

#include <gtest/gtest.h>

#include "codec/elementary.hpp"
#include "rtp_handler/tests/fakes.hpp"
#include "session/session_manager.hpp"

using namespace plugin_gb28181;
using namespace plugin_gb28181::rtp_handler;
using namespace gbmedia;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;
using ostrivel::codec::VideoCodec;

namespace {

struct Fixture {
  std::shared_ptr<session::SessionManager> sessions = std::make_shared<session::SessionManager>();
  std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
  std::shared_ptr<LockedFake> pub = std::make_shared<LockedFake>();

  // With `false` the session exists but was never activated, so the entry finds its stream path
  // and no publisher.
  explicit Fixture(bool with_publisher = true) {
    sip::MediaSession s;
    s.call_id = "dev_1";
    s.device_id = "dev";
    s.channel_id = "chan";
    s.stream_path = "gb28181/dev/chan";
    sessions->create_session(s);
    if (with_publisher) {
      EXPECT_TRUE(sessions->activate_session("dev_1", pub));
    }
  }
};

// The type defaults to P even for key units, so a test can tell whether the written type came from
// the units or from the frame.
AVFrame video(std::vector<std::vector<std::uint8_t>> units, FrameType type = FrameType::P,
              VideoCodec codec = VideoCodec::H264) {
  ostrivel::codec::NalUnitList l;
  for (auto& u : units) l.push_back(Bytes(std::move(u)));
  return AVFrame::from_nalus(0, type, Duration::from_millis(40), Duration::from_millis(40), std::move(l), codec);
}
AVFrame audio(std::vector<std::uint8_t> data) {
  AVFrame f;
  f.media_kind = MediaKind::Audio;
  f.pts = f.dts = Duration::from_millis(20);
  f.data = Bytes(std::move(data));
  return f;
}
}  // namespace

TEST(PublisherEntry, VideoCodecWaitsForAllParameterSets) {
  struct Case {
    const char* name;
    VideoCodec codec;
    std::vector<std::vector<std::vector<std::uint8_t>>> frames;
    int configured_at;  // index of the frame that sets the codec; -1 never
  };
  // The first byte carries the unit type. H.264 uses its low five bits: 0x67 gives 7 (SPS), 0x68
  // gives 8 (PPS), 0x41 gives 1 (a non-IDR slice). H.265 uses the six bits above the lowest: 0x40
  // gives 32 (VPS), 0x42 gives 33 (SPS), 0x44 gives 34 (PPS).
  const std::vector<Case> cases = {
      {"SPS and PPS in two access units", VideoCodec::H264, {{{0x67, 1}, {0x41, 1}}, {{0x68, 1}, {0x41, 2}}, {{0x41, 3}}}, 1},
      {"H.265 needs a VPS too", VideoCodec::H265, {{{0x42, 1}, {0x44, 1}}, {{0x02, 1}}, {{0x40, 1}, {0x26, 1}}}, 2},
      {"no parameter sets", VideoCodec::H264, {{{0x41, 1}}, {{0x41, 2}}}, -1},
  };
  for (const auto& c : cases) {
    Fixture fx;
    PublisherEntry e("dev_1", fx.sessions, fx.streams);
    int at = -1;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      ASSERT_TRUE(e.publish(video(c.frames[i], FrameType::P, c.codec), PsStreamType::Unknown)) << c.name;
      // Keeps the first index at which the codec is set; without the `at < 0` test later frames
      // would overwrite it.
      if (at < 0 && e.video_codec_set()) at = static_cast<int>(i);
    }
    EXPECT_EQ(at, c.configured_at) << c.name;
    EXPECT_EQ(fx.pub->fake.video_configs.size(), c.configured_at < 0 ? 0u : 1u) << c.name;
    if (c.configured_at >= 0) {
      EXPECT_EQ(fx.pub->fake.video_configs[0].codec, c.codec) << c.name;
    }
    // Frames that come before the codec is known are written too, not held back.
    EXPECT_EQ(fx.pub->fake.snapshot().size(), c.frames.size()) << c.name;
  }
}

TEST(PublisherEntry, KeyUnitsMakeIdrWrites) {
  struct Case {
    VideoCodec codec;
    std::vector<std::uint8_t> unit;
    FrameType written;
  };
  // 0x65 is H.264 type 5, an IDR slice. 0x2A is H.265 type 21, a CRA picture, which is written as
  // IDR as well. Both go in marked P.
  for (const auto& c : {Case{VideoCodec::H264, {0x65, 1}, FrameType::IDR}, Case{VideoCodec::H265, {0x2A, 1}, FrameType::IDR},
                        Case{VideoCodec::H264, {0x41, 1}, FrameType::P}}) {
    Fixture fx;
    PublisherEntry e("dev_1", fx.sessions, fx.streams);
    ASSERT_TRUE(e.publish(video({c.unit}, FrameType::P, c.codec), PsStreamType::Unknown));
    auto w = fx.pub->fake.snapshot();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].type, c.written);
  }
}

TEST(PublisherEntry, AudioCodecFollowsTheStreamMap) {
  ostrivel::codec::AacConfig aac{2, 3, 1};  // LC, 48000 Hz, mono
  auto h = ostrivel::codec::adts_header(aac, 3);
  std::vector<std::uint8_t> adts(h.begin(), h.end());
  adts.insert(adts.end(), {7, 8, 9});
  // Two complete ADTS frames in one buffer: the entry has to split them into two writes of 7, 8,
  // 9.
  auto two = adts;
  two.insert(two.end(), adts.begin(), adts.end());
  struct Case {
    const char* name;
    PsStreamType type;
    std::vector<std::uint8_t> data;
    std::optional<AudioCodec> codec;
    std::uint32_t rate;
    std::size_t writes;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"G.711 A-law", PsStreamType::G711A, {1, 2}, AudioCodec::PCMA, 8000, 1, std::string("\x01\x02")},
      {"G.711 mu-law", PsStreamType::G711U, {1, 2}, AudioCodec::PCMU, 8000, 1, std::string("\x01\x02")},
      {"AAC from ADTS, headers stripped", PsStreamType::Aac, two, AudioCodec::AAC, 48000, 2, std::string("\x07\x08\x09")},
      {"other types stay unset", PsStreamType::Mpeg1Audio, {5}, std::nullopt, 0, 1, std::string("\x05")},
      {"no stream map", PsStreamType::Unknown, {5}, std::nullopt, 0, 1, std::string("\x05")},
  };
  for (const auto& c : cases) {
    Fixture fx;
    PublisherEntry e("dev_1", fx.sessions, fx.streams);
    ASSERT_TRUE(e.publish(audio(c.data), c.type)) << c.name;
    // The second, identical frame shows that the codec is set only once; it also doubles the
    // writes, so the AAC case ends with 4.
    ASSERT_TRUE(e.publish(audio(c.data), c.type)) << c.name;
    auto& cfgs = fx.pub->fake.audio_configs;
    // Stops the test before `cfgs[0]` is read from an empty list.
    ASSERT_EQ(cfgs.size(), c.codec ? 1u : 0u) << c.name;  // set once
    if (c.codec) {
      EXPECT_EQ(cfgs[0].codec, *c.codec) << c.name;
      EXPECT_EQ(cfgs[0].sample_rate, c.rate) << c.name;
      EXPECT_EQ(cfgs[0].channels, 1) << c.name;
      EXPECT_EQ(cfgs[0].record.has_value(), c.type == PsStreamType::Aac) << c.name;
    }
    auto w = fx.pub->fake.snapshot();
    ASSERT_EQ(w.size(), 2 * c.writes) << c.name;
    EXPECT_EQ(w[0].data, c.first) << c.name;
  }
}

TEST(PublisherEntry, PublishesItselfWhenTheSessionHasNoPublisher) {
  Fixture fx(false);
  PublisherEntry e("dev_1", fx.sessions, fx.streams);
  ASSERT_TRUE(e.publish(video({{0x41, 1}}), PsStreamType::Unknown));
  ASSERT_EQ(fx.streams->published, std::vector<std::string>{"gb28181/dev/chan"});
  auto s = fx.sessions->get_session("dev_1");
  ASSERT_TRUE(s);
  // The entry also activated the session, and the frame that caused the publishing was itself
  // written, not lost.
  EXPECT_EQ(s->state, 1);
  EXPECT_EQ(fx.streams->last()->fake.snapshot().size(), 1u);
}

TEST(PublisherEntry, WithoutASessionFramesAreDropped) {
  Fixture fx;
  PublisherEntry e("other_1", fx.sessions, fx.streams);
  // No session has this id. Dropping the frame is not a failure, so publish still returns true,
  // and no stream is opened for it.
  EXPECT_TRUE(e.publish(video({{0x41, 1}}), PsStreamType::Unknown));
  EXPECT_FALSE(e.has_publisher());
  EXPECT_TRUE(fx.streams->published.empty());
}
