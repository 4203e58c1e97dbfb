#include <gtest/gtest.h>

#include <deque>

#include "base/testing/log_capture.hpp"
#include "fakes.hpp"
#include "webrtc/catch_up.hpp"
#include "webrtc/media.hpp"
#include "webrtc/whep.hpp"

namespace plugin_webrtc {
namespace {

using namespace plugin_webrtc::testing;
using codec::Bytes;

Bytes nal(std::uint8_t head, std::size_t size) {
  std::vector<std::uint8_t> v(size, 0xAB);
  v[0] = head;
  return Bytes::copy_from(std::span<const std::uint8_t>(v));
}

// Hands out its frames, one per read, calling `before_read` ahead of each video read; closed
// once empty. `later_audio` comes in when `audio` has run out, as sound published after the join.
class FakeSubscriber final : public ostrivel::sdk::SubscriberHandle {
 public:
  std::deque<codec::FramePtr> frames, audio, later_audio;
  std::function<void(std::size_t)> before_read;
  std::size_t reads = 0;

  std::uint64_t id() const override { return 1; }
  std::string name() const override { return "webrtc"; }
  std::uint8_t start_mode() const override { return 0; }
  asio::awaitable<WaitResult> wait_for_data() override { co_return WaitResult{}; }
  ostrivel::Result<codec::FramePtr, codec::MediaError> read_video() override {
    if (frames.empty()) return codec::FramePtr{};
    if (before_read) before_read(reads);
    ++reads;
    auto f = frames.front();
    frames.pop_front();
    return f;
  }
  codec::FramePtr read_audio() override {
    if (audio.empty()) audio.swap(later_audio);
    if (audio.empty()) return nullptr;
    auto f = audio.front();
    audio.pop_front();
    return f;
  }
  bool is_closed() const override { return frames.empty() && audio.empty() && later_audio.empty(); }
  void stop() override {}
  bool audio_ready() const override { return !audio.empty(); }
  std::size_t video_lag() const override { return frames.size(); }
  std::size_t audio_lag() const override { return audio.size(); }
  void set_opus_passthrough(bool) override {}
};

// A viewer's PLI while the source sends no keyframe: every frame still goes out, in order, and
// the source is asked for a keyframe at most once for the burst of requests.
TEST(WhepSender, KeyframeRequestDropsNoFrameAndReachesTheSource) {
  auto peer = std::make_shared<FakePeer>();
  peer->set_state(PeerState::Connected);
  auto manager = std::make_shared<FakeManager>();
  auto sub = std::make_shared<FakeSubscriber>();
  std::vector<std::uint32_t> want;
  for (std::uint64_t i = 0; i < 12; ++i) {
    const bool key = i == 0;
    const auto t = codec::Duration::from_millis(40 * i);
    sub->frames.push_back(std::make_shared<codec::AVFrame>(codec::AVFrame::from_nalus(
        i, key ? codec::FrameType::IDR : codec::FrameType::P, t, t, {nal(key ? 0x65 : 0x41, 300)},
        codec::VideoCodec::H264)));
    want.push_back(rtp_timestamp(t, 90000));
  }
  // The viewer asks again and again from its second picture on.
  sub->before_read = [&](std::size_t n) {
    if (n >= 1 && peer->keyframe_request) peer->keyframe_request();
  };
  manager->subscriber = sub;
  auto media = std::make_shared<StreamMedia>();
  int asked = 0;
  media->set_keyframe_source([&] { ++asked; });

  WhepSenderConfig cfg;
  cfg.stream_path = "live/test";
  cfg.manager = manager;
  cfg.peer = peer;
  cfg.media = media;
  asio::io_context io;
  run(io, whep_media_sender(cfg));

  std::vector<std::uint32_t> got;
  for (const auto& s : peer->sent)
    if (s.kind == MediaKind::Video && s.marker) got.push_back(s.timestamp);
  EXPECT_EQ(got, want);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(peer->keyframe_request) << "the sender leaves the connection's PLI hook behind";
}

// A viewer whose stream ended between its offer and its subscription: an ordinary end, said at
// INFO, and the connection closed so that the viewer learns it. A subscription refused while
// the stream is there is still a fault.
TEST(WhepSender, AStreamGoneBeforeTheSubscriptionIsAnOrdinaryEnd) {
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "stream there" : "stream gone");
    ostrivel::testing::LogCapture logs;
    auto peer = std::make_shared<FakePeer>();
    peer->set_state(PeerState::Connected);
    auto manager = std::make_shared<FakeManager>();
    manager->streams_exist = exists;
    WhepSenderConfig cfg;
    cfg.stream_path = "live/gone";
    cfg.manager = manager;
    cfg.peer = peer;
    cfg.media = std::make_shared<StreamMedia>();
    asio::io_context io;
    run(io, whep_media_sender(cfg));
    EXPECT_EQ(peer->closes, 1);
    EXPECT_EQ(logs.contains("error plugin_webrtc::whep"), exists);
    EXPECT_EQ(logs.contains("info plugin_webrtc::whep: WHEP media sender ended for live/gone"), !exists);
  }
}

codec::FramePtr video_frame(std::uint64_t i, std::uint64_t ms) {
  const bool key = i == 0;
  const auto t = codec::Duration::from_millis(ms);
  return std::make_shared<codec::AVFrame>(codec::AVFrame::from_nalus(
      i, key ? codec::FrameType::IDR : codec::FrameType::P, t, t, {nal(key ? 0x65 : 0x41, 300)},
      codec::VideoCodec::H264));
}

// 20 ms of A-law at 8 kHz.
codec::FramePtr alaw_frame(std::uint64_t ms) {
  static const auto cfg = std::make_shared<const codec::AudioCodecConfig>(
      codec::AudioCodecConfig{std::nullopt, 8000, 1, 8, codec::AudioCodec::PCMA});
  codec::AVFrame f;
  f.media_kind = codec::MediaKind::Audio;
  f.pts = f.dts = codec::Duration::from_millis(ms);
  f.data = Bytes::copy_from(std::vector<std::uint8_t>(160, 0xD5));
  f.audio_config = cfg;
  return std::make_shared<codec::AVFrame>(std::move(f));
}

// A browser keeps all the sound it gets and holds the pictures back to it, so the sound the
// stream held at the join is not sent: it starts at the newest frame. The pictures all go from
// the keyframe, and the sound that comes after the join all goes.
TEST(WhepSender, SoundStartsAtTheLiveEdgePicturesFromTheKeyframe) {
  auto peer = std::make_shared<FakePeer>();
  peer->set_state(PeerState::Connected);
  auto manager = std::make_shared<FakeManager>();
  auto sub = std::make_shared<FakeSubscriber>();
  std::vector<std::uint32_t> want_video, want_audio;
  for (std::uint64_t i = 0; i < 5; ++i) {
    sub->frames.push_back(video_frame(i, 40 * i));
    want_video.push_back(rtp_timestamp(codec::Duration::from_millis(40 * i), 90000));
  }
  for (std::uint64_t ms = 0; ms < 1000; ms += 20) sub->audio.push_back(alaw_frame(ms));
  for (std::uint64_t ms = 1000; ms < 1200; ms += 20) sub->later_audio.push_back(alaw_frame(ms));
  for (std::uint64_t ms = 980; ms < 1200; ms += 20) want_audio.push_back(static_cast<std::uint32_t>(ms * 8));
  manager->subscriber = sub;

  WhepSenderConfig cfg;
  cfg.stream_path = "live/test";
  cfg.manager = manager;
  cfg.peer = peer;
  cfg.media = std::make_shared<StreamMedia>();
  cfg.audio = OfferAudioCodec{8, "PCMA", 8000, 1};
  asio::io_context io;
  run(io, whep_media_sender(cfg));

  std::vector<std::uint32_t> video_frames, audio;
  for (const auto& s : peer->sent) {
    if (s.kind == MediaKind::Audio) audio.push_back(s.timestamp);
    else if (s.marker) video_frames.push_back(s.timestamp);
  }
  EXPECT_EQ(video_frames, want_video);
  EXPECT_EQ(audio, want_audio);
}

// When each piece of media leaves (ms from the start), read at `ready` ms with decoding time
// `dts` ms, one after the other as the sender goes.
std::vector<std::int64_t> leave_times(const std::vector<std::pair<std::int64_t, std::int64_t>>& media) {
  using namespace std::chrono;
  const CatchUpPacer::Clock::time_point t0{};
  CatchUpPacer pacer;
  std::vector<std::int64_t> out;
  auto now = t0;
  for (const auto& [ready, dts] : media) {
    now = std::max(now, t0 + milliseconds(ready));
    const auto t = codec::Duration::from_millis(static_cast<std::uint64_t>(dts));
    now += pacer.wait(t, now);
    EXPECT_EQ(pacer.wait(t, now), CatchUpPacer::Clock::duration::zero());
    pacer.take(t, now);
    out.push_back(duration_cast<milliseconds>(now - t0).count());
  }
  return out;
}

TEST(WhepSender, WhatTheStreamHeldGoesAtEightTimesRealTimeLiveMediaNeverWaits) {
  std::vector<std::pair<std::int64_t, std::int64_t>> held, live, jump, two_tracks;
  // Four seconds of 25 fps pictures, all there at the join.
  for (std::int64_t i = 0; i < 100; ++i) held.emplace_back(0, 10'000 + 40 * i);
  auto sent = leave_times(held);
  EXPECT_EQ(sent[0], 0);
  EXPECT_EQ(sent[6], 0) << "the first quarter second goes at once";
  EXPECT_GT(sent[7], 0);
  EXPECT_NEAR(sent[99], (3960 - 250) / 8, 2);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i], sent[i - 1]);

  // Live pictures, a stream of one picture every two seconds, a jump of an hour, and sound
  // beside the pictures: nothing waits.
  for (std::int64_t i = 0; i < 50; ++i) live.emplace_back(40 * i, 40 * i);
  for (std::int64_t i = 0; i < 5; ++i) live.emplace_back(2000 + 2000 * i, 2000 + 2000 * i);
  for (std::int64_t i = 0; i < 5; ++i) jump.emplace_back(40 * i, (i < 3 ? 0 : 3'600'000) + 40 * i);
  for (std::int64_t i = 0; i < 50; ++i) {
    two_tracks.emplace_back(40 * i, 40 * i);
    two_tracks.emplace_back(40 * i, 40 * i - 15);
    two_tracks.emplace_back(40 * i, 40 * i + 5);
  }
  for (const auto* m : {&live, &jump, &two_tracks}) {
    const auto out = leave_times(*m);
    for (std::size_t i = 0; i < m->size(); ++i) EXPECT_EQ(out[i], (*m)[i].first) << "item " << i;
  }
}

}  // namespace
}  // namespace plugin_webrtc
