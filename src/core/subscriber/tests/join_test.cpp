// How a subscriber's readers start and run alongside a live publisher: no spurious keyframe
// waits, audio starting where the video starts, and the last frames before a publisher leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/core_adapter/shared_publisher.hpp"
#include "core/subscriber/subscriber.hpp"

namespace ostrivel::core::subscriber {
namespace {

using codec::Bytes;
using codec::Duration;
using codec::FrameType;

const Bytes kIdr(std::string("\x00\x00\x00\x02\x65\x01", 6));
const Bytes kP(std::string("\x00\x00\x00\x02\x41\x01", 6));
const Bytes kAac(std::string("aac!"));

std::shared_ptr<core_adapter::SharedPublisher> make_stream(std::size_t video_ring, std::size_t audio_ring) {
  publisher_tracks::PublishOptions o;
  o.ring_size = video_ring;
  o.audio_buffer_capacity = audio_ring;
  o.buffer_time = Duration::from_millis(2000);
  o.max_buffer_time = Duration::from_millis(5000);
  auto sp = std::make_shared<core_adapter::SharedPublisher>("live/j", o);
  sp->write()->add_video_track();
  sp->write()->add_audio_track();
  return sp;
}

// A publisher at a steady pace and many readers joining at random moments, each reading as a
// player does (everything ready, then again as soon as something new is there). A reader that
// has started must see every later video frame: a reader that is not behind never drops to a
// keyframe wait and skips the rest of the group of pictures.
TEST(SubscriberJoin, ReadersJoiningALiveStreamNeverSkipVideo) {
  auto sp = make_stream(4096, 1024);
  constexpr int kFrames = 1200;
  constexpr int kGop = 30;
  constexpr int kReaders = 24;
  std::atomic<bool> done{false};

  std::thread writer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      const auto t = Duration::from_millis(40ull * i);
      (void)sp->read()->write_video(i % kGop == 0 ? FrameType::IDR : FrameType::P, t, t, i % kGop == 0 ? kIdr : kP);
      next += std::chrono::microseconds(500);
      std::this_thread::sleep_until(next);
    }
    done.store(true);
  });

  std::vector<std::thread> readers;
  std::vector<int> gaps(kReaders, 0);
  std::vector<std::uint64_t> seen(kReaders, 0);
  for (int k = 0; k < kReaders; ++k) {
    readers.emplace_back([&, k] {
      std::mt19937 rng(static_cast<unsigned>(k) * 7919u + 1);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 450000));
      SubscribeOptions so;
      so.name = "r" + std::to_string(k);
      Subscriber s(so);
      ASSERT_TRUE(s.subscribe(*sp->read()).ok());
      std::int64_t last = -1;
      auto drain = [&] {
        for (;;) {
          auto v = s.read_video();
          if (!v.ok() || !*v) return;
          const auto seq = static_cast<std::int64_t>((*v)->sequence);
          if (last >= 0 && seq != last + 1) ++gaps[k];
          last = seq;
          ++seen[k];
        }
      };
      while (!done.load()) drain();
      drain();
      s.stop();
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  for (int k = 0; k < kReaders; ++k) {
    EXPECT_EQ(gaps[k], 0) << "reader " << k;
    EXPECT_GT(seen[k], 0u) << "reader " << k;
  }
}

// Audio starts at the audio frame at or just before the video start keyframe, whatever the
// join time, not at whatever the audio ring's first slot holds.
TEST(SubscriberJoin, AudioStartsAtTheVideoStartKeyframe) {
  struct Case {
    int frames;         // video frames written before the join (40 ms apart)
    int gop;            // a keyframe every `gop` frames
    std::uint64_t key;  // the video start keyframe's pts (newest keyframe)
  };
  for (const Case c : {Case{30, 25, 1000}, Case{80, 25, 3000}, Case{137, 25, 5000}, Case{10, 25, 0}, Case{60, 60, 0}}) {
    auto sp = make_stream(256, 64);
    // Audio every 23 ms: the audio ring spans the video ring's time, so it holds the keyframe.
    std::uint64_t audio_t = 0;
    for (int i = 0; i < c.frames; ++i) {
      const std::uint64_t vt = 40ull * i;
      (void)sp->read()->write_video(i % c.gop == 0 ? FrameType::IDR : FrameType::P, Duration::from_millis(vt),
                                    Duration::from_millis(vt), i % c.gop == 0 ? kIdr : kP);
      for (; audio_t <= vt + 20; audio_t += 23) (void)sp->read()->write_audio(Duration::from_millis(audio_t), kAac);
    }
    Subscriber s(SubscribeOptions{});
    ASSERT_TRUE(s.subscribe(*sp->read()).ok());
    auto v = s.read_video();
    ASSERT_TRUE(v.ok() && *v);
    // Each track's first timestamp is stored as 1 ms.
    const std::uint64_t key = (*v)->pts.as_millis();
    EXPECT_EQ(key, c.key == 0 ? 1 : c.key);
    auto a = s.read_audio();
    ASSERT_TRUE(a);
    const std::uint64_t first_audio = a->pts.as_millis();
    EXPECT_EQ(first_audio, std::max<std::uint64_t>(key / 23 * 23, 1)) << "frames " << c.frames;
    // And from there on without gaps.
    std::uint64_t prev = a->sequence;
    while (auto n = s.read_audio()) {
      EXPECT_EQ(n->sequence, prev + 1);
      prev = n->sequence;
    }
  }
}

// A stream written at a steady pace: video every 40 ms with a keyframe every `gop` frames, audio
// every `audio_ms`. Stands for a publisher that is already running when a player joins.
struct PacedStream {
  std::shared_ptr<core_adapter::SharedPublisher> sp;
  int gop;
  std::uint64_t audio_ms;
  int video_written = 0;
  std::uint64_t audio_t = 0;

  // Video up to `frames` frames in all, with the audio that goes with it.
  void video_to(int frames) {
    for (; video_written < frames; ++video_written) {
      const std::uint64_t vt = 40ull * video_written;
      const bool key = video_written % gop == 0;
      (void)sp->read()->write_video(key ? FrameType::IDR : FrameType::P, Duration::from_millis(vt),
                                    Duration::from_millis(vt), key ? kIdr : kP);
      while (audio_t <= vt + 20) audio();
    }
  }
  void audio() {
    (void)sp->read()->write_audio(Duration::from_millis(audio_t), kAac);
    audio_t += audio_ms;
  }
};

// What one round of a player gets: everything ready of both tracks, as a player loop reads it
// before it sends.
struct Round {
  std::vector<FramePtr> video, audio;
};
Round read_round(Subscriber& s) {
  Round r;
  for (auto v = s.read_video(); v.ok() && *v; v = s.read_video()) r.video.push_back(*v);
  while (auto a = s.read_audio()) r.audio.push_back(a);
  return r;
}

// A late joiner, with the publisher writing on between the join and the player's first read:
// the first round already carries the audio from the video start keyframe on, gap-free up to
// the newest frame. Demuxers with bounded queues cannot preroll on a run of video only.
// Sound alone: a joiner starts about its buffer time behind the newest frame, not with the
// whole ring (seconds of old sound, more than a player's queue takes at once).
TEST(SubscriberJoin, AudioOnlyJoinStartsTheBufferTimeBehind) {
  publisher_tracks::PublishOptions o;
  o.audio_buffer_capacity = 1024;
  o.buffer_time = Duration::from_millis(2000);
  auto sp = std::make_shared<core_adapter::SharedPublisher>("live/sound", o);
  sp->write()->add_audio_track();
  for (std::uint64_t t = 0; t <= 20000; t += 23) (void)sp->read()->write_audio(Duration::from_millis(t), kAac);
  SubscribeOptions so;
  so.buffer_time = Duration::from_millis(2000);
  Subscriber s(so);
  ASSERT_TRUE(s.subscribe(*sp->read()).ok());
  auto first = s.read_audio();
  ASSERT_TRUE(first);
  EXPECT_GE(first->pts.as_millis(), 20000u - 2000u - 23u);
  EXPECT_LE(first->pts.as_millis(), 20000u - 2000u);
  int count = 1;
  while (s.read_audio()) ++count;
  EXPECT_GE(count, 2000 / 23);
}

TEST(SubscriberJoin, LateJoinerGetsBothTracksFromTheStartKeyframeInItsFirstRound) {
  struct Case {
    int into_gop;          // frames of the current group of pictures written before the join
    int writes_after_join; // audio frames written between the join and the first read
  };
  for (const Case c : {Case{10, 0}, Case{40, 2}, Case{70, 0}, Case{70, 1}, Case{70, 3}, Case{72, 6}}) {
    publisher_tracks::PublishOptions o;  // the stock ring sizes
    o.buffer_time = Duration::from_millis(2000);
    o.max_buffer_time = Duration::from_millis(10000);
    PacedStream st{std::make_shared<core_adapter::SharedPublisher>("live/late", o), 75, 21};
    st.sp->write()->add_video_track();
    st.sp->write()->add_audio_track();
    st.video_to(2 * 75 + c.into_gop);  // a 3 s group of pictures, longer than 64 audio frames
    Subscriber s(SubscribeOptions{});
    ASSERT_TRUE(s.subscribe(*st.sp->read()).ok());
    for (int i = 0; i < c.writes_after_join; ++i) st.audio();
    const Round r = read_round(s);
    ASSERT_FALSE(r.video.empty());
    ASSERT_FALSE(r.audio.empty()) << "into_gop " << c.into_gop << " writes " << c.writes_after_join;
    const std::uint64_t key = r.video.front()->pts.as_millis();
    EXPECT_EQ(key, 2 * 75 * 40u);
    const std::uint64_t first = r.audio.front()->pts.as_millis();
    EXPECT_LE(first, key) << "into_gop " << c.into_gop << " writes " << c.writes_after_join;
    EXPECT_GT(first + 21, key) << "into_gop " << c.into_gop << " writes " << c.writes_after_join;
    for (std::size_t i = 1; i < r.audio.size(); ++i) ASSERT_EQ(r.audio[i]->sequence, r.audio[i - 1]->sequence + 1);
    EXPECT_EQ(r.audio.back()->pts.as_millis(), st.audio_t - 21);
  }
}

// When the audio ring holds less than the group of pictures (fast audio packets), a late joiner
// starts at the oldest audio the ring still holds, with room to spare: the writer going on
// before the first read neither loses the backlog nor leaves the reader waiting for the ring
// to come round again.
TEST(SubscriberJoin, LappedAudioOnJoinKeepsTheBacklogAndGoesOnWithoutAGap) {
  for (const int writes : {0, 1, 2, 3, 5, 12}) {
    auto sp = make_stream(64, 128);  // 2.56 s of video, 1.28 s of 10 ms audio
    PacedStream st{sp, 50, 10};
    st.video_to(50 + 45);  // 1.8 s into a 2 s group of pictures
    Subscriber s(SubscribeOptions{});
    ASSERT_TRUE(s.subscribe(*sp->read()).ok());
    for (int i = 0; i < writes; ++i) st.audio();
    Round r = read_round(s);
    ASSERT_EQ(r.video.size(), 45u);
    // Most of the ring's backlog, through to the newest frame.
    EXPECT_GE(r.audio.size(), 128u * 3 / 4) << "writes " << writes;
    ASSERT_FALSE(r.audio.empty());
    EXPECT_EQ(r.audio.back()->pts.as_millis(), st.audio_t - 10) << "writes " << writes;
    // Then on at the writer's pace, frame by frame.
    std::uint64_t prev = r.audio.back()->sequence;
    for (std::size_t i = 1; i < r.audio.size(); ++i) ASSERT_EQ(r.audio[i]->sequence, r.audio[i - 1]->sequence + 1);
    for (int i = 0; i < 300; ++i) {
      st.audio();
      auto a = s.read_audio();
      ASSERT_TRUE(a) << "writes " << writes << " step " << i;
      ASSERT_EQ(a->sequence, prev + 1);
      prev = a->sequence;
    }
  }
}

// A publisher that leaves closes its rings; the frames it wrote before still reach a reader,
// whenever it joined and however far it had read: the last group of pictures is not lost to a
// keyframe wait at the end.
TEST(SubscriberJoin, FramesWrittenBeforeTheEndAreStillRead) {
  struct Case {
    int join_at;  // frames written before the join
    int read_every;  // the reader reads after every n-th frame (0: only after the end)
  };
  for (const Case c : {Case{1, 0}, Case{1, 1}, Case{30, 0}, Case{30, 7}, Case{74, 3}, Case{76, 1}}) {
    auto sp = make_stream(256, 64);
    Subscriber s(SubscribeOptions{});
    int video = 0, audio = 0;
    std::int64_t first = -1, last = -1;
    auto drain = [&] {
      for (auto v = s.read_video(); v.ok() && *v; v = s.read_video()) {
        const auto seq = static_cast<std::int64_t>((*v)->sequence);
        if (first < 0) first = seq;
        EXPECT_TRUE(last < 0 || seq == last + 1) << "join " << c.join_at;
        last = seq;
        ++video;
      }
      while (s.read_audio()) ++audio;
    };
    for (int i = 0; i < 100; ++i) {
      if (i == c.join_at) {
        ASSERT_TRUE(s.subscribe(*sp->read()).ok());
      }
      const auto t = Duration::from_millis(40ull * i);
      (void)sp->read()->write_video(i % 25 == 0 ? FrameType::IDR : FrameType::P, t, t, i % 25 == 0 ? kIdr : kP);
      (void)sp->read()->write_audio(t, kAac);
      if (i >= c.join_at && c.read_every > 0 && i % c.read_every == 0) drain();
    }
    sp->read()->dispose();
    drain();
    // From the start keyframe (the newest one written before the join) to the very last frame.
    const int key = c.join_at == 0 ? 0 : (c.join_at - 1) / 25 * 25;
    EXPECT_EQ(video, 100 - key) << "join " << c.join_at;
    EXPECT_EQ(last - first + 1, video) << "join " << c.join_at;
    EXPECT_EQ(audio, 100 - key) << "join " << c.join_at;
  }
}

}  // namespace
}  // namespace ostrivel::core::subscriber
