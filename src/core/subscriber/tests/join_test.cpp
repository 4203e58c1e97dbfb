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
    // Audio every 23 ms: 64 slots hold about 1.5 s, so the ring has wrapped for most cases.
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
    // At or just before the keyframe when the ring still holds that moment, else as far back
    // as the ring allows (two slots short of the one the writer fills next).
    const std::uint64_t oldest = audio_t > 23ull * 64 ? audio_t - 23ull * 64 : 0;
    const std::uint64_t want = key < oldest ? oldest + 2 * 23 : std::max<std::uint64_t>(key / 23 * 23, 1);
    EXPECT_EQ(first_audio, want) << "frames " << c.frames;
    // And from there on without gaps.
    std::uint64_t prev = a->sequence;
    while (auto n = s.read_audio()) {
      EXPECT_EQ(n->sequence, prev + 1);
      prev = n->sequence;
    }
  }
}

// A publisher that leaves closes its rings; the frames it wrote before still reach a reader
// that had not read them yet.
TEST(SubscriberJoin, FramesWrittenBeforeTheEndAreStillRead) {
  auto sp = make_stream(256, 64);
  Subscriber s(SubscribeOptions{});
  for (int i = 0; i < 50; ++i) {
    const auto t = Duration::from_millis(40ull * i);
    (void)sp->read()->write_video(i == 0 ? FrameType::IDR : FrameType::P, t, t, i == 0 ? kIdr : kP);
    (void)sp->read()->write_audio(t, kAac);
    if (i == 0) {
      ASSERT_TRUE(s.subscribe(*sp->read()).ok());
    }
  }
  sp->read()->dispose();
  int video = 0, audio = 0;
  for (auto v = s.read_video(); v.ok() && *v; v = s.read_video()) ++video;
  while (s.read_audio()) ++audio;
  EXPECT_EQ(video, 50);
  EXPECT_EQ(audio, 50);
}

}  // namespace
}  // namespace ostrivel::core::subscriber
