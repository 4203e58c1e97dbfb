#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "core/subscriber/subscriber.hpp"

namespace ostrivel::core::subscriber {
namespace {

using codec::Bytes;
using codec::Duration;
using codec::FrameType;
using publisher_tracks::Publisher;
using publisher_tracks::PublishOptions;

Duration ms(std::uint64_t v) { return Duration::from_millis(v); }
Bytes avcc(char nal_type_byte) { return Bytes(std::string("\x00\x00\x00\x02", 4) + nal_type_byte + '\x01'); }
Bytes idr() { return avcc('\x65'); }
Bytes pslice() { return avcc('\x41'); }

PublishOptions options() {
  PublishOptions o;
  o.buffer_time = ms(2000);
  o.max_buffer_time = ms(10000);
  o.ring_size = 64;
  o.audio_buffer_capacity = 16;
  return o;
}

SubscribeOptions sub_options(std::uint8_t start_mode = 0, bool video = true, bool audio = true) {
  SubscribeOptions o;
  o.name = "player";
  o.buffer_time = ms(0);
  o.video = video;
  o.audio = audio;
  o.start_mode = start_mode;
  return o;
}

// A GOP of `n` frames at 25 fps starting at `start_ms`.
void write_gop(Publisher& p, std::uint64_t start_ms, int n) {
  for (int i = 0; i < n; ++i) {
    const auto t = ms(start_ms + 40 * static_cast<std::uint64_t>(i));
    ASSERT_TRUE(p.write_video(i == 0 ? FrameType::IDR : FrameType::P, t, t, i == 0 ? idr() : pslice()).ok());
  }
}

std::vector<std::uint64_t> drain_video(Subscriber& s) {
  std::vector<std::uint64_t> seqs;
  for (;;) {
    auto r = s.read_video();
    if (!r.ok() || !*r) break;
    seqs.push_back((*r)->sequence);
  }
  return seqs;
}

TEST(Subscriber, StartsAtNewestKeyframe) {
  Publisher p("live/a", options());
  p.add_video_track();
  write_gop(p, 0, 5);
  write_gop(p, 200, 3);
  Subscriber s(sub_options());
  ASSERT_TRUE(s.subscribe(p).ok());
  EXPECT_EQ(s.id(), 1u);
  EXPECT_EQ(s.state(), SubscriberState::Subscribed);
  EXPECT_EQ(p.state(), publisher_tracks::kStateSubscribed);
  EXPECT_EQ(drain_video(s), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(s.state(), SubscriberState::Receiving);
  EXPECT_EQ(s.video_frames(), 3u);
}

// A subscriber left unread while its consumer took frames from another subscriber's reads, and
// overtaken by the ring meanwhile, goes on just after the frames that consumer had, not at the
// newest keyframe; audio just after its frame too. Without a place it starts at the keyframe.
TEST(Subscriber, ResumesAfterTheFramesItsConsumerHad) {
  for (const bool placed : {true, false}) {
    SCOPED_TRACE(placed ? "placed" : "not placed");
    Publisher p("live/a", options());
    p.add_video_track();
    p.add_audio_track();
    write_gop(p, 0, 5);
    ASSERT_TRUE(p.write_audio(ms(0), Bytes(std::string("aac"))).ok());
    Subscriber s(sub_options());
    ASSERT_TRUE(s.subscribe(p).ok());
    EXPECT_EQ(drain_video(s), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    ASSERT_NE(s.read_audio(), nullptr);
    // 90 more video frames (keyframes 5, 35 and 65) and 20 audio frames: past the 64-slot video
    // ring and the 16-slot audio ring for this subscriber.
    for (std::uint64_t g = 0; g < 3; ++g) write_gop(p, 200 + 1200 * g, 30);
    for (std::uint64_t i = 1; i <= 20; ++i) ASSERT_TRUE(p.write_audio(ms(20 * i), Bytes(std::string("aac"))).ok());
    // Its consumer had video up to 90 and audio up to 17 from elsewhere.
    if (placed) s.resume_after(90, 17);
    const auto video = drain_video(s);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front(), placed ? 91u : 65u);
    EXPECT_EQ(video.back(), 94u);
    auto a = s.read_audio();
    ASSERT_NE(a, nullptr);
    if (placed) EXPECT_EQ(a->sequence, 18u);
    else EXPECT_LT(a->sequence, 18u);
  }
}

TEST(Subscriber, StartModes) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::uint64_t buffer_ms;
    std::uint64_t first_seq;
  };
  const std::vector<Case> cases = {
      {"mode 1 with zero buffer: newest keyframe", 1, 0, 10},
      {"mode 1 with buffer: an older keyframe", 1, 200, 5},
      {"other modes: slot 0 whatever it holds", 2, 0, 0},
  };
  for (const auto& c : cases) {
    ostrivel::testing::LogCapture cap;
    set_log_level(LogLevel::debug);
    Publisher p("live/a", options());
    p.add_video_track();
    write_gop(p, 0, 5);    // keyframe seq 0 at 0 ms
    write_gop(p, 200, 5);  // keyframe seq 5 at 200 ms
    write_gop(p, 400, 5);  // keyframe seq 10 at 400 ms
    auto o = sub_options(c.mode);
    o.buffer_time = ms(c.buffer_ms);
    Subscriber s(o);
    ASSERT_TRUE(s.subscribe(p).ok());
    set_log_level(LogLevel::info);
    auto seqs = drain_video(s);
    ASSERT_FALSE(seqs.empty()) << c.name;
    EXPECT_EQ(seqs.front(), c.first_seq) << c.name;
    if (c.mode == 1) {
      EXPECT_TRUE(cap.contains("VideoReader init result=true, state=Normal")) << c.name;
    }
  }
}

TEST(Subscriber, NoKeyframeYetWaitsAndReportsIt) {
  ostrivel::testing::LogCapture cap;
  set_log_level(LogLevel::debug);
  Publisher p("live/a", options());
  p.add_video_track();
  Subscriber s(sub_options());
  ASSERT_TRUE(s.subscribe(p).ok());
  set_log_level(LogLevel::info);
  ASSERT_NE(s.video_reader(), nullptr);
  EXPECT_EQ(s.video_reader()->reader().state(), buffer::ReaderState::WaitingKeyframe);
  EXPECT_TRUE(s.video_reader()->waiting_since().has_value());
  EXPECT_TRUE(cap.contains("Subscriber::subscribe: VideoReader init result=false, state=WaitingKeyframe"));
  EXPECT_FALSE(s.video_ready());
  ASSERT_TRUE(p.write_video(FrameType::P, ms(0), ms(0), pslice()).ok());
  EXPECT_TRUE(drain_video(s).empty());  // a P frame is not a start
  write_gop(p, 40, 2);
  EXPECT_TRUE(s.video_ready());
  EXPECT_EQ(drain_video(s), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(cap.contains("found keyframe after waiting"));
}

TEST(Subscriber, KeyframeTimeoutThenLateKeyframeStillPlays) {
  Publisher p("live/a", options());
  p.add_video_track();
  auto o = sub_options();
  o.keyframe_wait = ms(30'000);
  Subscriber s(o);
  ASSERT_TRUE(s.subscribe(p).ok());
  const auto t0 = *s.video_reader()->waiting_since();
  auto r = s.read_video(t0 + std::chrono::seconds(1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto late = s.read_video(t0 + std::chrono::seconds(30));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().to_string(), "keyframe timeout: no keyframe received within 30s");
  }
  write_gop(p, 0, 2);
  auto after = s.read_video(t0 + std::chrono::seconds(31));
  ASSERT_TRUE(after.ok());
  ASSERT_NE(*after, nullptr);
  EXPECT_EQ((*after)->sequence, 0u);
}

TEST(Subscriber, VideoOffMeansNoVideoReader) {
  Publisher p("live/a", options());
  p.add_video_track();
  write_gop(p, 0, 2);
  Subscriber s(sub_options(0, /*video=*/false));
  ASSERT_TRUE(s.subscribe(p).ok());
  EXPECT_EQ(s.video_reader(), nullptr);
  auto r = s.read_video();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(s.video_lag(), 0u);
}

TEST(Subscriber, AudioReaderStartsAtSlotZero) {
  Publisher p("live/a", options());
  p.add_audio_track();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.write_audio(ms(20 * i), Bytes(std::string("aac"))).ok());
  // Every frame is within the buffer time of the newest one.
  auto o = sub_options();
  o.buffer_time = ms(2000);
  Subscriber s(o);
  ASSERT_TRUE(s.subscribe(p).ok());
  EXPECT_TRUE(s.audio_ready());
  EXPECT_EQ(s.audio_lag(), 3u);
  std::vector<std::uint64_t> seqs;
  while (auto f = s.read_audio()) seqs.push_back(f->sequence);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(s.audio_frames(), 3u);
  EXPECT_EQ(s.bytes(), 9u);
}

TEST(Subscriber, IdsAndBufferTimesComeFromThePublisher) {
  Publisher p("live/a", options());
  p.set_next_subscriber_id(5);
  auto o = sub_options();
  o.buffer_time = ms(2000);
  Subscriber a(o), b(o);
  o.buffer_time = ms(5000);
  Subscriber c(o);
  ASSERT_TRUE(a.subscribe(p).ok());
  ASSERT_TRUE(b.subscribe(p).ok());
  ASSERT_TRUE(c.subscribe(p).ok());
  EXPECT_EQ(a.id(), 5u);
  EXPECT_EQ(p.next_subscriber_id(), 8u);
  EXPECT_EQ(p.subscriber_count(), 3u);
  auto m = p.subscriber_buffer_times();
  EXPECT_EQ(m[ms(2000).as_nanos()], 2u);
  EXPECT_EQ(m[ms(5000).as_nanos()], 1u);
  EXPECT_EQ(p.buffer_time(), ms(5000));
  EXPECT_EQ(p.subscribers().get(5)->name, "player");
}

TEST(Subscriber, StopIsIdempotentAndRefusesSubscribe) {
  Publisher p("live/a", options());
  p.add_video_track();
  write_gop(p, 0, 2);
  Subscriber s(sub_options());
  ASSERT_TRUE(s.subscribe(p).ok());
  int stops = 0;
  s.set_task_stop([&](const std::string& reason) {
    ++stops;
    EXPECT_EQ(reason, "subscriber stopped");
  });
  s.stop();
  s.stop();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(s.closed());
  EXPECT_EQ(s.state(), SubscriberState::Stopped);
  EXPECT_EQ(s.video_reader(), nullptr);
  EXPECT_EQ(s.read_audio(), nullptr);
  auto r = s.subscribe(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "subscriber not found: 1");
}

TEST(Subscriber, WaitForDataCompletesOnWriteAndClosesOnStop) {
  Publisher p("live/a", options());
  p.add_audio_track();
  Subscriber s(sub_options());
  ASSERT_TRUE(s.subscribe(p).ok());
  boost::asio::io_context io;
  std::vector<std::string> results;
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    auto w1 = s.wait_for_data();
    auto r1 = co_await std::move(w1);
    results.push_back(r1.ok() ? "ok" : r1.error().to_string());
    s.stop();
    auto w2 = s.wait_for_data();
    auto r2 = co_await std::move(w2);
    results.push_back(r2.ok() ? "ok" : r2.error().to_string());
  };
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  io.poll();
  EXPECT_TRUE(results.empty());
  ASSERT_TRUE(p.write_audio(ms(0), Bytes(std::string("x"))).ok());
  io.run();
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "channel closed"}));
}

TEST(Subscriber, StopEndsAPendingWait) {
  Publisher p("live/a", options());
  p.add_audio_track();
  Subscriber s(sub_options());
  ASSERT_TRUE(s.subscribe(p).ok());
  boost::asio::io_context io;
  std::string result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto w = s.wait_for_data();
        auto r = co_await std::move(w);
        result = r.ok() ? "ok" : r.error().to_string();
      },
      boost::asio::detached);
  io.poll();
  ASSERT_TRUE(result.empty());
  s.stop();  // e.g. an unsubscribe from another task while the session sleeps
  io.run();
  EXPECT_EQ(result, "channel closed");
}

// A stereo Opus audio track at `rate`, as a WebRTC publisher brings.
void add_opus_track(Publisher& p, std::uint32_t rate) {
  p.add_audio_track();
  codec::AudioCodecConfig cfg;
  cfg.codec = codec::AudioCodec::Opus;
  cfg.sample_rate = rate;
  cfg.channels = 2;
  p.set_audio_config(cfg);
}

TEST(Subscriber, OpusPassthroughDeliversOpusUnchanged) {
  Publisher p("live/a", options());
  add_opus_track(p, 48000);
  ASSERT_TRUE(p.write_audio(ms(0), Bytes(std::string("\xfc\xff\xfe", 3))).ok());
  Subscriber s(sub_options());
  s.set_opus_passthrough(true);
  ASSERT_TRUE(s.subscribe(p).ok());
  auto f = s.read_audio();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->audio_config->codec, codec::AudioCodec::Opus);
}

TEST(Subscriber, OpusIsConvertedToAac) {
  ostrivel::testing::LogCapture cap;
  Publisher p("live/a", options());
  add_opus_track(p, 48000);
  Subscriber s(sub_options());
  ASSERT_TRUE(s.subscribe(p).ok());
  Subscriber other(sub_options());
  ASSERT_TRUE(other.subscribe(p).ok());
  // 20 ms stereo packets carrying no frame data (decoded as concealment: 960 samples each).
  const Bytes packet(std::string("\xfc", 1));
  std::vector<codec::FramePtr> out, other_out;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(p.write_audio(ms(20 * static_cast<std::uint64_t>(i)), packet).ok());
    auto f = s.read_audio();
    if (i == 0) {
      EXPECT_EQ(f, nullptr);  // less than one 1024-sample block buffered
    }
    while (f) {
      out.push_back(f);
      f = s.read_audio();
    }
    while (auto g = other.read_audio()) other_out.push_back(g);
  }
  ASSERT_GE(out.size(), 5u);
  for (const auto& f : out) {
    ASSERT_NE(f->audio_config, nullptr);
    EXPECT_EQ(f->audio_config->codec, codec::AudioCodec::AAC);
    EXPECT_EQ(f->audio_config->sample_rate, 48000u);
    EXPECT_EQ(f->audio_config->channels, 2);
    // The AudioSpecificConfig that players' sequence headers are made of.
    ASSERT_TRUE(f->audio_config->record.has_value());
    EXPECT_EQ(f->audio_config->record->to_vector(), (std::vector<std::uint8_t>{0x11, 0x90}));
    EXPECT_FALSE(f->data.empty());
  }
  // One conversion for the stream: the second subscriber gets the very same AAC frames.
  ASSERT_EQ(other_out.size(), out.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(other_out[i], out[i]) << i;
  EXPECT_TRUE(cap.contains("Subscriber 1: initialized Opus->AAC transcoder for player"));
}

// A player joining a stream whose ring holds Opus already reads AAC from its first call: the Opus
// frames that complete no AAC frame do not end the read (players stop reading at a null, and would
// send their whole video backlog before any sound).
TEST(Subscriber, JoinerReadsAacFromItsFirstCall) {
  Publisher p("live/a", options());
  add_opus_track(p, 48000);
  const Bytes packet(std::string("\xfc", 1));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(p.write_audio(ms(20 * static_cast<std::uint64_t>(i)), packet).ok());
  auto o = sub_options();
  o.buffer_time = ms(1000);  // a sound-only stream starts this far before its newest frame
  Subscriber s(o);
  ASSERT_TRUE(s.subscribe(p).ok());
  std::size_t read = 0;
  for (auto f = s.read_audio(); f; f = s.read_audio()) {
    EXPECT_EQ(f->audio_config->codec, codec::AudioCodec::AAC);
    ++read;
  }
  EXPECT_GE(read, 5u);
}

TEST(Subscriber, UnsupportedOpusRateDropsAudioOnly) {
  ostrivel::testing::LogCapture cap;
  Publisher p("live/a", options());
  add_opus_track(p, 44100);
  p.add_video_track();
  write_gop(p, 0, 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.write_audio(ms(20 * i), Bytes(std::string("\xfc\xff\xfe", 3))).ok());
  Subscriber s(sub_options());
  ASSERT_TRUE(s.subscribe(p).ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.read_audio(), nullptr);
  EXPECT_EQ(cap.count("Subscriber 1: failed to init Opus->AAC transcoder"), 1u);
  EXPECT_EQ(drain_video(s), (std::vector<std::uint64_t>{0, 1}));
}

// An audio reader whose next frames the byte budget dropped goes on at the oldest frames the ring
// still holds (with its slack before the writer), in order, instead of waiting for ever.
TEST(Subscriber, AudioReaderGoesOnAfterFramesDroppedForTheBudget) {
  auto track = std::make_shared<publisher_tracks::AudioTrack>(64, Duration{}, nullptr, 1000);
  auto frame = [](std::uint64_t seq) {
    codec::AVFrame f;
    f.pts = ms(20 * seq);
    f.dts = f.pts;
    f.payload = codec::FramePayload::raw();
    f.data = Bytes(std::string(100, 'a'));
    f.sequence = seq;
    f.media_kind = codec::MediaKind::Audio;
    return f;
  };
  track->ring()->write(frame(0));
  track->ring()->write(frame(1));
  AudioReader ar(track);
  ar.reader().position_at(buffer::IdrEntry{0, 0, ms(0)});
  for (std::uint64_t want : {0u, 1u}) {
    auto item = ar.read_next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->frame->sequence, want);
  }
  for (std::uint64_t i = 2; i < 30; ++i) track->ring()->write(frame(i));
  ASSERT_EQ(track->ring()->read(2), nullptr);  // 0 to 19 are gone, 20 to 29 held
  std::vector<std::uint64_t> seqs;
  while (auto item = ar.read_next()) seqs.push_back(item->frame->sequence);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{24, 25, 26, 27, 28, 29}));
}

}  // namespace
}  // namespace ostrivel::core::subscriber
