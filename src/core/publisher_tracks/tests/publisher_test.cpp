#include <gtest/gtest.h>

#include <vector>

#include "base/testing/log_capture.hpp"
#include "codec/nal.hpp"
#include "core/publisher_tracks/publisher.hpp"
#include "core/publisher_tracks/stream_list.hpp"

namespace ostrivel::core::publisher_tracks {
namespace {

using codec::FrameType;

Duration ms(std::uint64_t v) { return Duration::from_millis(v); }
Bytes bytes(std::string s) { return Bytes(std::move(s)); }
Bytes p_slice() { return bytes(std::string("\x00\x00\x00\x04\x41\x9a\x02\x00", 8)); }  // AVCC, one P slice
Bytes idr_slice() { return bytes(std::string("\x00\x00\x00\x04\x65\x88\x84\x00", 8)); }

PublishOptions options(std::uint32_t max_fps = 0) {
  PublishOptions o;
  o.buffer_time = ms(2000);
  o.max_buffer_time = ms(3000);
  o.ring_size = 16;
  o.audio_buffer_capacity = 8;
  o.max_fps = max_fps;
  return o;
}

TEST(Publisher, WriteErrorsInOrder) {
  Publisher p("live/a", options());
  auto r = p.write_video(FrameType::IDR, ms(0), ms(0), idr_slice());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "track not ready");
  EXPECT_EQ(p.write_audio(ms(0), bytes("a")).error().to_string(), "track not ready");

  p.add_video_track();
  p.add_audio_track();
  EXPECT_EQ(p.state(), kStatePublishing);
  p.video_track()->disposed = true;
  EXPECT_EQ(p.write_video(FrameType::P, ms(0), ms(0), p_slice()).error().to_string(), "track disposed");

  p.dispose();
  EXPECT_EQ(p.state(), kStateDisposed);
  EXPECT_EQ(p.write_audio(ms(0), bytes("a")).error().to_string(), "publisher disposed");
  EXPECT_EQ(p.write_video(FrameType::P, ms(0), ms(0), p_slice()).error().to_string(), "publisher disposed");
  EXPECT_TRUE(p.audio_track()->ring()->closed());
  p.set_state(kStatePublishing);
  EXPECT_EQ(p.state(), kStateDisposed);
}

TEST(Publisher, NumbersAndCountsFrames) {
  Publisher p("live/a", options());
  auto vt = p.add_video_track();
  auto at = p.add_audio_track();
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(0), ms(0), idr_slice()).ok());
  ASSERT_TRUE(p.write_video(FrameType::P, ms(40), ms(40), p_slice()).ok());
  ASSERT_TRUE(p.write_audio(ms(0), bytes("aac")).ok());
  EXPECT_EQ(vt->ring()->read(0)->sequence, 0u);
  EXPECT_EQ(vt->ring()->read(1)->sequence, 1u);
  EXPECT_EQ(at->ring()->read(0)->sequence, 0u);
  EXPECT_EQ(vt->frame_count.load(), 2u);
  EXPECT_EQ(vt->bytes_in.load(), 16u);
  EXPECT_EQ(at->bytes_in.load(), 3u);
  EXPECT_EQ(p.frames_written(), 3u);
  EXPECT_TRUE(vt->ready.load());
  EXPECT_EQ(at->ring()->read(0)->media_kind, codec::MediaKind::Audio);
  EXPECT_EQ(at->ring()->read(0)->frame_type, FrameType::Unknown);
}

TEST(Publisher, GopAndReadyFollowIdrTypedFrames) {
  Publisher p("live/a", options());
  auto vt = p.add_video_track();
  ASSERT_TRUE(p.write_video(FrameType::I, ms(0), ms(0), idr_slice()).ok());
  EXPECT_FALSE(vt->ready.load());  // type I does not make the track ready
  for (auto t : {FrameType::IDR, FrameType::P, FrameType::P, FrameType::P, FrameType::IDR})
    ASSERT_TRUE(p.write_video(t, ms(0), ms(0), p_slice()).ok());
  EXPECT_EQ(vt->gop.load(), 3u);
  EXPECT_EQ(vt->frames_since_idr.load(), 0u);
  EXPECT_TRUE(vt->ready.load());
}

TEST(Publisher, TimestampsKeepTheCompositionOffset) {
  Publisher p("live/a", options());
  auto vt = p.add_video_track();
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(10'000), ms(10'000), idr_slice()).ok());
  ASSERT_TRUE(p.write_video(FrameType::P, ms(10'120), ms(10'040), p_slice()).ok());
  ASSERT_TRUE(p.write_video(FrameType::B, ms(10'080), ms(10'080), p_slice()).ok());
  auto f0 = vt->ring()->read(0);
  auto f1 = vt->ring()->read(1);
  auto f2 = vt->ring()->read(2);
  EXPECT_EQ(f0->pts, ms(1));
  EXPECT_EQ(f0->dts, ms(1));
  EXPECT_EQ(f1->pts, ms(120));
  EXPECT_EQ(f1->dts, ms(40));
  EXPECT_EQ(f1->cts, ms(80));
  EXPECT_EQ(f2->pts, ms(80));
  EXPECT_EQ(f2->dts, ms(80));
  EXPECT_TRUE(f2->cts.is_zero());
}

TEST(Publisher, DtsLaterThanPtsGivesZeroCts) {
  Publisher p("live/a", options());
  auto vt = p.add_video_track();
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(1000), ms(1000), idr_slice()).ok());
  ASSERT_TRUE(p.write_video(FrameType::P, ms(1040), ms(1080), p_slice()).ok());
  auto f = vt->ring()->read(1);
  EXPECT_EQ(f->pts, ms(40));
  EXPECT_EQ(f->dts, ms(80));
  EXPECT_TRUE(f->cts.is_zero());
}

TEST(Publisher, LimiterDropsTakeNoNumberButWakeReaders) {
  Publisher p("live/a", options(/*max_fps=*/2));
  auto vt = p.add_video_track();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.write_video(FrameType::P, ms(0), ms(0), p_slice()).ok());
  vt->update_bitrate();  // fps = 3 > 2
  auto rx = p.subscribe_frames();
  ASSERT_TRUE(p.write_video(FrameType::P, ms(0), ms(0), p_slice()).ok());  // passes, enters drop mode
  ASSERT_TRUE(p.write_video(FrameType::P, ms(0), ms(0), p_slice()).ok());  // dropped
  EXPECT_EQ(vt->frame_count.load(), 4u);
  EXPECT_EQ(vt->next_sequence.load(), 4u);
  EXPECT_EQ(p.frames_written(), 5u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 5u);
}

TEST(Publisher, UpdateBufferTime) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> subscriber_ms;
    std::uint64_t want_ms;
  };
  const std::vector<Case> cases = {
      {"no subscribers: configured value", {}, 2000},
      {"largest subscriber value capped", {1000, 5000}, 3000},
      {"subscriber value below configured", {1000}, 1000},
  };
  for (const auto& c : cases) {
    Publisher p("live/a", options());
    auto vt = p.add_video_track();
    for (auto v : c.subscriber_ms) p.add_subscriber_buffer_time(ms(v));
    p.update_buffer_time();
    EXPECT_EQ(p.buffer_time(), ms(c.want_ms)) << c.name;
    EXPECT_EQ(vt->buffer_time(), ms(c.want_ms)) << c.name;
  }
}

TEST(Publisher, SubscriberBufferTimeCounts) {
  Publisher p("live/a", options());
  p.add_subscriber_buffer_time(ms(2000));
  p.add_subscriber_buffer_time(ms(2000));
  p.add_subscriber_buffer_time(ms(5000));
  auto m = p.subscriber_buffer_times();
  EXPECT_EQ(m[ms(2000).as_nanos()], 2u);
  EXPECT_EQ(m[ms(5000).as_nanos()], 1u);
  p.remove_subscriber_buffer_time(ms(5000));
  p.remove_subscriber_buffer_time(ms(2000));
  m = p.subscriber_buffer_times();
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m[ms(2000).as_nanos()], 1u);
}

TEST(Publisher, SecondTrackReplacesTheFirst) {
  Publisher p("live/a", options());
  auto first = p.add_video_track();
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(0), ms(0), idr_slice()).ok());
  auto second = p.add_video_track();
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(0), ms(0), idr_slice()).ok());
  EXPECT_EQ(p.video_track(), second);
  EXPECT_EQ(first->ring()->total_written(), 1u);
  EXPECT_EQ(second->ring()->total_written(), 1u);
}

TEST(Publisher, DisposeStopsTaskOnceAndClearsSubscribers) {
  Publisher p("live/a", options());
  int stops = 0;
  std::string reason;
  p.set_task_stop([&](const std::string& r) {
    ++stops;
    reason = r;
  });
  p.subscribers().insert(1, {"x", 0, {}});
  p.dispose();
  p.dispose();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(reason, "publisher disposed");
  EXPECT_EQ(p.subscriber_count(), 0u);
}

TEST(Publisher, MetaAndTexts) {
  Publisher p("live/a", options());
  p.set_plugin_name("rtmp");
  p.set_publisher_type("rtmp-pull");
  p.set_meta("k", "v");
  EXPECT_EQ(p.plugin_name(), "rtmp");
  EXPECT_EQ(p.publisher_type(), "rtmp-pull");
  EXPECT_EQ(p.get_meta("k"), std::optional<std::string>("v"));
  EXPECT_FALSE(p.get_meta("missing").has_value());
  p.replace_meta({});
  EXPECT_FALSE(p.get_meta("k").has_value());
}

TEST(Tracks, BitrateSampling) {
  VideoTrack t(8, Duration{});
  const auto t0 = Clock::now();
  t.update_bitrate(t0);  // first call only records the sample
  EXPECT_EQ(t.bps.load(), 0u);
  // A 25 fps stream polled at uneven intervals reads 25 frames per second, whatever the poll's
  // spacing; a poll too soon after the last keeps both figures and the frames it saw.
  struct Step {
    std::chrono::milliseconds after;
    std::uint64_t bytes;
    std::uint32_t frames;
    std::uint32_t want;
    std::uint32_t want_fps;
  };
  auto now = t0;
  for (Step s : {Step{std::chrono::milliseconds(1900), 475'000, 48, 3'800'000, 25},
                 Step{std::chrono::milliseconds(250), 10'000, 6, 320'000, 24},
                 Step{std::chrono::milliseconds(50), 99'999, 1, 320'000, 24},
                 Step{std::chrono::milliseconds(950), 0, 24, 799'992, 25},
                 Step{std::chrono::milliseconds(8000), 0, 200, 0, 25}}) {
    now += s.after;
    t.bytes_in += s.bytes;
    t.frame_count += s.frames;
    t.update_bitrate(now);
    EXPECT_EQ(t.bps.load(), s.want);
    EXPECT_EQ(t.fps.load(), s.want_fps);
  }
}

// --- codec configuration and sequence headers -------------------------------------------------

const std::string kSps("\x67\x64\x00\x1f\xac\xd9", 6);
const std::string kPps("\x68\xeb\xe3\xcb", 4);

Bytes avc_seq_header() {
  auto rec = codec::build_avc_decoder_config(bytes(kSps).span(), bytes(kPps).span());
  return bytes(std::string("\x17\x00\x00\x00\x00", 5) + rec.to_string());
}

TEST(SequenceHeaders, AvcHeaderBecomesParameterSetsAndIsCached) {
  Publisher p("live/a", options());
  p.set_video_seq_header(avc_seq_header());
  EXPECT_EQ(p.h264_sps()->view(), kSps);
  EXPECT_EQ(p.h264_pps()->view(), kPps);
  EXPECT_FALSE(p.stored_video_seq_header().has_value());
  auto a = p.video_seq_header();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->view().substr(0, 5), std::string("\x17\x00\x00\x00\x00", 5));
  auto b = p.video_seq_header();
  EXPECT_TRUE(a->shares_with(*b));
  p.set_video_seq_header(avc_seq_header());  // same sets: cache survives
  EXPECT_TRUE(a->shares_with(*p.video_seq_header()));
  EXPECT_EQ(p.decoder_config()->view(), a->view().substr(5));
}

TEST(SequenceHeaders, UnparsableHeaderIsStoredWhole) {
  Publisher p("live/a", options());
  p.set_h264_params(bytes(kSps), bytes(kPps));
  const std::string hevc("\x1c\x00\x00\x00\x00\x01\x02\x03", 8);
  p.set_video_seq_header(bytes(hevc));
  EXPECT_FALSE(p.h264_sps().has_value());
  EXPECT_EQ(p.video_seq_header()->view(), hevc);
  EXPECT_EQ(p.decoder_config()->view(), hevc.substr(5));
}

TEST(SequenceHeaders, ShortHeaderIsNotStripped) {
  Publisher p("live/a", options());
  const std::string h("\x17\x00\x01\x02", 4);
  p.set_video_seq_header(bytes(h));
  EXPECT_EQ(p.decoder_config()->view(), h);
}

TEST(SequenceHeaders, H265ReplacesH264) {
  Publisher p("live/a", options());
  p.set_h264_params(bytes(kSps), bytes(kPps));
  (void)p.video_seq_header();
  p.set_h265_params(bytes("\x40\x01"), bytes("\x42\x01"), bytes("\x44\x01"));
  EXPECT_FALSE(p.h264_sps().has_value());
  EXPECT_FALSE(p.h264_pps().has_value());
  auto rec = p.decoder_config();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, codec::build_hevc_decoder_config(bytes("\x40\x01").span(), bytes("\x42\x01").span(), bytes("\x44\x01").span()));
  EXPECT_EQ(static_cast<std::uint8_t>(p.video_seq_header()->view()[0]), 0x1C);
}

TEST(SequenceHeaders, ResolutionChangeIsLoggedOnce) {
  ostrivel::testing::LogCapture cap;
  Publisher p("live/a", options());
  p.add_video_track();
  auto cfg = [](std::uint32_t w, std::uint32_t h) {
    codec::VideoCodecConfig c;
    c.width = w;
    c.height = h;
    c.codec = codec::VideoCodec::H264;
    return c;
  };
  p.set_video_config(cfg(1920, 1080));  // first: nothing
  p.set_video_config(cfg(1920, 1080));  // same size: nothing
  EXPECT_EQ(cap.count("video resolution changed"), 0u);
  p.set_video_config(cfg(1280, 720));
  EXPECT_EQ(cap.count("video resolution changed"), 1u);
  p.set_video_config(cfg(0, 0));
  p.set_video_config(cfg(1920, 1080));  // after 0x0: nothing
  EXPECT_EQ(cap.count("video resolution changed"), 2u);
  EXPECT_TRUE(p.video_track()->has_codec.load());
}

TEST(SequenceHeaders, AudioConfigNeedsATrack) {
  Publisher p("live/a", options());
  codec::AudioCodecConfig c;
  c.codec = codec::AudioCodec::AAC;
  c.sample_rate = 44100;
  p.set_audio_config(c);
  EXPECT_FALSE(p.audio_config().has_value());
  p.add_audio_track();
  p.set_audio_config(c);
  ASSERT_TRUE(p.audio_config().has_value());
  EXPECT_EQ(p.audio_config()->sample_rate, 44100u);
  EXPECT_TRUE(p.audio_track()->ready.load());
}

TEST(StreamList, RecordOfAStream) {
  Publisher p("live/a", options());
  p.set_plugin_name("rtmp");
  p.add_video_track();
  const auto start = std::chrono::system_clock::now();
  auto r = collect_stream_record("live/a", p, start);
  EXPECT_EQ(r.path, "live/a");
  EXPECT_EQ(r.plugin_name, "rtmp");
  ASSERT_TRUE(r.video.has_value());
  EXPECT_EQ(r.video->codec, "");
  EXPECT_EQ(r.video->width, 0u);
  EXPECT_FALSE(r.audio.has_value());
  EXPECT_EQ(r.buffer_time_ms, 2000u);
  EXPECT_EQ(r.state, kStatePublishing);
  EXPECT_FLOAT_EQ(r.speed, 1.0f);
}

}  // namespace
}  // namespace ostrivel::core::publisher_tracks

namespace ostrivel::core::publisher_tracks {
namespace {

// A stream with B-frames from its first frame: decoding times start at the first decoding time
// and keep increasing, each frame keeping its composition offset.
TEST(Publisher, BFramesFromTheStartKeepIncreasingDecodingTimes) {
  Publisher p("live/b", PublishOptions{});
  auto vt = p.add_video_track();
  // Decoding order I P B B P: dts 0 40 80 120 160, pts 80 200 120 160 320.
  const std::uint64_t dts[] = {0, 40, 80, 120, 160}, pts[] = {80, 200, 120, 160, 320};
  for (int i = 0; i < 5; ++i) {
    auto d = codec::Duration::from_millis(dts[i]);
    auto q = codec::Duration::from_millis(pts[i]);
    ASSERT_TRUE(p.write_video(i == 0 ? codec::FrameType::IDR : codec::FrameType::P, q, d,
                              codec::Bytes(std::string("\x00\x00\x00\x02\x41\x01", 6)))
                    .ok());
  }
  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    auto f = vt->ring()->read(i);
    ASSERT_TRUE(f);
    const std::uint64_t d = f->dts.as_millis();
    if (i > 0) {
      EXPECT_GT(d, prev) << i;
    }
    prev = d;
    EXPECT_EQ(f->pts.as_millis() - d, pts[i] - dts[i]) << i;
  }
}

// One time line per stream: the first frame of either track is time 0 for both, so the tracks
// keep the offset the publisher gave them.
TEST(Publisher, TracksShareOneTimeLine) {
  struct Write {
    bool video;
    std::uint64_t in_ms;
    std::uint64_t want_ms;  // video: decoding time; audio: presentation time
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
  };
  const std::vector<Case> cases = {
      {"video 1.5 s after audio", {{false, 10'000, 1}, {false, 10'023, 23}, {true, 11'500, 1'500}, {true, 11'540, 1'540}}},
      {"audio 55 ms after video", {{true, 5'000, 1}, {false, 5'055, 55}, {true, 5'040, 40}, {false, 5'078, 78}}},
      {"audio stamped before the first video", {{true, 2'000, 1}, {false, 1'990, 1}, {false, 2'013, 13}}},
  };
  for (const auto& c : cases) {
    Publisher p("live/a", options());
    auto vt = p.add_video_track();
    auto at = p.add_audio_track();
    std::size_t vi = 0, ai = 0;
    for (const auto& w : c.writes) {
      if (w.video) {
        ASSERT_TRUE(p.write_video(vi == 0 ? FrameType::IDR : FrameType::P, ms(w.in_ms), ms(w.in_ms), p_slice()).ok());
        EXPECT_EQ(vt->ring()->read(vi++)->dts, ms(w.want_ms)) << c.name;
      } else {
        ASSERT_TRUE(p.write_audio(ms(w.in_ms), bytes("a")).ok());
        EXPECT_EQ(at->ring()->read(ai++)->pts, ms(w.want_ms)) << c.name;
      }
    }
  }
}

// A publisher that comes back re-adds both tracks and counts from its own first frame again,
// one frame after the last time the stream gave (its kept players never see time go back); a
// track added beside a running one joins the running time line.
TEST(Publisher, ReaddedTracksStartANewTimeLineALateTrackJoinsTheRunningOne) {
  Publisher p("live/a", options());
  p.add_video_track();
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(60'000), ms(60'000), idr_slice()).ok());
  auto late = p.add_audio_track();
  ASSERT_TRUE(p.write_audio(ms(60'300), bytes("a")).ok());
  EXPECT_EQ(late->ring()->read(0)->pts, ms(300));

  // The last time given was 300 ms (audio); no frame rate measured yet: one frame is 40 ms.
  // Audio goes on one frame after its end; the video, 200 ms after the audio in the new
  // source's stamps, is drawn back toward its own end (41 ms) by the most allowed, 100 ms.
  auto vt = p.add_video_track();
  auto at = p.add_audio_track();
  ASSERT_TRUE(p.write_audio(ms(0), bytes("a")).ok());
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(200), ms(200), idr_slice()).ok());
  EXPECT_EQ(at->ring()->read(0)->pts, ms(340));
  EXPECT_EQ(vt->ring()->read(0)->dts, ms(440));

  // Another change goes on from there in turn, whatever the new publisher's own stamps.
  auto vt2 = p.add_video_track();
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(5), ms(5), idr_slice()).ok());
  EXPECT_EQ(vt2->ring()->read(0)->dts, ms(480));
}

}  // namespace
}  // namespace ostrivel::core::publisher_tracks

namespace ostrivel::core::publisher_tracks {
namespace {

// A source taking over the tracks as they are starts its own time line after the stream's last
// time, on both tracks, whatever its own stamps (audio has no frame rate to bridge a jump by).
TEST(Publisher, ATakeoverOfTheKeptTracksGoesOnFromTheStreamsLastTime) {
  Publisher p("live/a", options());
  auto vt = p.add_video_track();
  auto at = p.add_audio_track();
  p.restart_time_line();  // nothing given yet: the first source's time line stays as it is
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(1'000), ms(1'000), idr_slice()).ok());
  ASSERT_TRUE(p.write_audio(ms(8'983), bytes("a")).ok());
  ASSERT_TRUE(p.write_video(FrameType::P, ms(8'960), ms(8'960), p_slice()).ok());
  EXPECT_EQ(vt->ring()->read(0)->dts, ms(1));
  EXPECT_EQ(at->ring()->read(0)->pts, ms(7'983));

  p.restart_time_line();
  ASSERT_TRUE(p.write_audio(ms(23), bytes("a")).ok());
  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(0), ms(0), idr_slice()).ok());
  ASSERT_TRUE(p.write_video(FrameType::P, ms(40), ms(40), p_slice()).ok());
  // One frame is 40 ms (no rate measured): each track goes on one frame after its own end
  // (audio 7,983 ms, video 7,960 ms), 23 ms apart, within what a track may be moved.
  EXPECT_EQ(at->ring()->read(1)->pts, ms(8'023));
  EXPECT_EQ(vt->ring()->read(2)->dts, ms(8'000));
  EXPECT_EQ(vt->ring()->read(3)->dts, ms(8'016));
}

// Where a source that took over starts each track: one frame after the track's own end when the
// tracks ended, or the new source starts them, a little apart (a browser's media buffer stops the
// picture at a hole of more than about a frame); the new source's sync is moved by at most
// 100 ms (video drawn back) or 40 ms (audio drawn back); a track that gave nothing starts in the
// new source's sync after the later end.
TEST(Publisher, ATakeoverStartsEachTrackAfterItsOwnEndWithinTheSyncBound) {
  struct Case {
    const char* name;
    std::uint64_t old_video_ms, old_audio_ms;  // the old source's last stamps (0: no such track)
    std::uint64_t new_audio_ms, new_video_ms;  // the new source's first stamps (audio comes first)
    std::uint64_t want_audio_ms, want_video_ms;
  };
  // The old source's first frames are at 1,000 ms (time 1 ms); its audio runs in 23 ms frames.
  const std::vector<Case> cases = {
      {"audio ended 69 ms after the video, new video 23 ms after its audio", 8'983, 9'052, 0, 23, 8'075, 8'023},
      {"the video ended 300 ms before the audio", 8'700, 9'000, 0, 0, 8'023, 7'924},
      {"the audio ended 100 ms before the video", 9'000, 8'900, 0, 0, 8'001, 8'040},
      {"no audio before", 8'983, 0, 0, 0, 8'024, 8'023},
  };
  for (const auto& c : cases) {
    Publisher p("live/a", options());
    auto vt = p.add_video_track();
    auto at = p.add_audio_track();
    ASSERT_TRUE(p.write_video(FrameType::IDR, ms(1'000), ms(1'000), idr_slice()).ok());
    ASSERT_TRUE(p.write_video(FrameType::P, ms(c.old_video_ms), ms(c.old_video_ms), p_slice()).ok());
    if (c.old_audio_ms != 0) {
      ASSERT_TRUE(p.write_audio(ms(c.old_audio_ms - 23), bytes("a")).ok());
      ASSERT_TRUE(p.write_audio(ms(c.old_audio_ms), bytes("a")).ok());
    }
    const std::size_t audio_before = c.old_audio_ms != 0 ? 2 : 0;
    p.restart_time_line();
    ASSERT_TRUE(p.write_audio(ms(c.new_audio_ms), bytes("a")).ok());
    ASSERT_TRUE(p.write_video(FrameType::IDR, ms(c.new_video_ms), ms(c.new_video_ms), idr_slice()).ok());
    EXPECT_EQ(at->ring()->read(audio_before)->pts, ms(c.want_audio_ms)) << c.name;
    EXPECT_EQ(vt->ring()->read(2)->dts, ms(c.want_video_ms)) << c.name;
  }
}

}  // namespace
}  // namespace ostrivel::core::publisher_tracks

namespace ostrivel::core::publisher_tracks {
namespace {

// An unchanged configuration keeps the object the frames carry; changed parameters, or the first
// configuration of a source that took the stream over, make a new one.
TEST(Publisher, AConfigurationIsNewOnlyForNewParametersOrANewSource) {
  Publisher p("live/a", options());
  p.add_video_track();
  p.add_audio_track();
  auto video = [](std::uint32_t w) {
    codec::VideoCodecConfig c;
    c.width = w;
    c.height = 240;
    c.record = bytes("avcc");
    return c;
  };
  codec::AudioCodecConfig aac;
  aac.sample_rate = 44100;
  aac.channels = 2;
  aac.record = bytes("asc");
  p.set_video_config(video(320));
  p.set_audio_config(aac);
  const auto v1 = p.video_track()->codec_config();
  const auto a1 = p.audio_track()->codec_config();
  p.set_video_config(video(320));
  p.set_audio_config(aac);
  EXPECT_EQ(p.video_track()->codec_config(), v1);
  EXPECT_EQ(p.audio_track()->codec_config(), a1);
  p.set_video_config(video(640));
  EXPECT_NE(p.video_track()->codec_config(), v1);
  const auto v2 = p.video_track()->codec_config();

  ASSERT_TRUE(p.write_video(FrameType::IDR, ms(0), ms(0), idr_slice()).ok());
  p.restart_time_line();  // a new source takes over
  p.set_video_config(video(640));
  p.set_audio_config(aac);
  EXPECT_NE(p.video_track()->codec_config(), v2);
  EXPECT_NE(p.audio_track()->codec_config(), a1);
  const auto v3 = p.video_track()->codec_config();
  p.set_video_config(video(640));
  EXPECT_EQ(p.video_track()->codec_config(), v3);
}

}  // namespace
}  // namespace ostrivel::core::publisher_tracks
