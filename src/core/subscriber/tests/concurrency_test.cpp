// Writers and readers on one stream at the same time. Asserts only what holds whatever the
// scheduling: each reader sees every track's sequences strictly increasing, frames are of the
// right kind, and the publisher's counters add up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core_adapter/shared_publisher.hpp"
#include "core/subscriber/subscriber.hpp"

namespace ostrivel::core::subscriber {
namespace {

using codec::Bytes;
using codec::Duration;
using codec::FrameType;

// Drives one shared publisher from several real threads and checks the outcome only after they are
// joined. Tracks are added through write(), while frames, subscriptions and statistics go through
// read(), so many threads use the stream at once. Each reader thread records into result slots
// that no other thread touches, and atomics mark the phases, such as the end of writing. The last
// test replaces polling threads with coroutines that sleep between frames on a pool of four
// threads.
TEST(StreamConcurrency, WritersReadersAndManagementTogether) {
  publisher_tracks::PublishOptions o;
  // 1500 frames pass through 16 video slots and 8 audio slots, so a slow reader can be overtaken.
  // That is why the checks ask for increasing sequences and not for consecutive ones.
  o.ring_size = 16;
  o.audio_buffer_capacity = 8;
  o.buffer_time = Duration::from_millis(500);
  o.max_buffer_time = Duration::from_millis(5000);
  auto sp = std::make_shared<core_adapter::SharedPublisher>("live/c", o);
  sp->write()->add_video_track();
  sp->write()->add_audio_track();

  constexpr int kFrames = 1500;
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  // The length is given because the literal begins with zero bytes: built from the pointer alone,
  // the string would end at the first one and be empty.
  const Bytes idr(std::string("\x00\x00\x00\x02\x65\x01", 6));
  const Bytes pf(std::string("\x00\x00\x00\x02\x41\x01", 6));
  const Bytes aac(std::string("aac!"));

  std::thread video_writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      const auto t = Duration::from_millis(40ull * i);
      auto r = sp->read()->write_video(i % 4 == 0 ? FrameType::IDR : FrameType::P, t, t, i % 4 == 0 ? idr : pf);
      // A failed ASSERT returns from this lambda only. The other threads run on, and done is still
      // set once both writers are joined.
      ASSERT_TRUE(r.ok());
    }
  });
  std::thread audio_writer([&] {
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(sp->read()->write_audio(Duration::from_millis(21ull * i), aac).ok());
  });

  std::vector<std::thread> readers;
  // One element per reader, sized up front, so the threads need no lock. The element type matters:
  // neighbours in a vector<bool> could share a byte and race.
  std::vector<int> failures(kReaders, 0);
  std::vector<std::uint64_t> delivered(kReaders, 0);
  for (int k = 0; k < kReaders; ++k) {
    readers.emplace_back([&, k] {
      SubscribeOptions so;
      so.name = "r" + std::to_string(k);
      // Readers 0 to 3 get modes 0, 1, 2 and 0, so each of the three modes runs against the live
      // writers.
      so.start_mode = static_cast<std::uint8_t>(k % 3);
      Subscriber s(so);
      ASSERT_TRUE(s.subscribe(*sp->read()).ok());
      // Starting at -1 lets sequence 0 pass as an increase; the casts to signed keep that
      // comparison valid.
      std::int64_t last_v = -1, last_a = -1;
      // Takes at most one frame from each track and returns whether either gave one, so neither
      // track can starve the other.
      auto step = [&] {
        bool any = false;
        auto v = s.read_video();
        if (v.ok() && *v) {
          any = true;
          if ((*v)->media_kind != codec::MediaKind::Video || static_cast<std::int64_t>((*v)->sequence) <= last_v)
            ++failures[k];
          last_v = static_cast<std::int64_t>((*v)->sequence);
        }
        if (auto a = s.read_audio()) {
          any = true;
          if (a->media_kind != codec::MediaKind::Audio || static_cast<std::int64_t>(a->sequence) <= last_a)
            ++failures[k];
          last_a = static_cast<std::int64_t>(a->sequence);
        }
        return any;
      };
      while (!done.load()) {
        if (!step()) std::this_thread::yield();
      }
      // Frames may have arrived between the last empty step and the flag, so read until both
      // tracks are empty.
      while (step()) {
      }
      delivered[k] = s.video_frames() + s.audio_frames();
      s.stop();
    });
  }

  std::thread management([&] {
    while (!done.load()) {
      // Held until the end of the iteration, the yield included, so the writers and readers also
      // run against a longer-lived read access.
      auto r = sp->read();
      (void)publisher_tracks::collect_stream_record("live/c", *r, std::chrono::system_clock::now());
      (void)r->video_track()->ring()->snapshot();
      (void)r->subscriber_count();
      std::this_thread::yield();
    }
  });

  video_writer.join();
  audio_writer.join();
  // Set only after both writers are joined: a reader that sees it knows its final drain covers the
  // last frames.
  done.store(true);
  for (auto& t : readers) t.join();
  management.join();

  for (int k = 0; k < kReaders; ++k) {
    EXPECT_EQ(failures[k], 0) << "reader " << k;
    EXPECT_GT(delivered[k], 0u) << "reader " << k;
  }
  auto r = sp->read();
  EXPECT_EQ(r->frames_written(), 2u * kFrames);
  EXPECT_EQ(r->video_track()->ring()->total_written(), static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(r->audio_track()->ring()->total_written(), static_cast<std::uint64_t>(kFrames));
  // The expected count is still 4, although each Subscriber has been stopped and destroyed by now.
  EXPECT_EQ(r->subscriber_count(), static_cast<std::size_t>(kReaders));
}

// Players attach on several threads while the source adds its tracks (each under its own
// exclusive lock, so players also attach between the two) and then writes, and every player
// reads all the while. Each ends with one reader per track: it gets every frame once, from the
// single keyframe on, and the publisher keeps no waiter once both tracks are there. Some players
// stop right after attaching, while the tracks may be being added.
TEST(StreamConcurrency, PlayersAttachingWhileTheTracksAreAddedGetOneReaderEach) {
  publisher_tracks::PublishOptions o;
  o.ring_size = 256;
  auto sp = std::make_shared<core_adapter::SharedPublisher>("live/late", o);
  constexpr int kThreads = 3;
  constexpr int kPerThread = 30;
  constexpr std::uint64_t kFrames = 100;  // fits both rings: nobody is lapped
  const Bytes idr(std::string("\x00\x00\x00\x02\x65\x01", 6));
  const Bytes pf(std::string("\x00\x00\x00\x02\x41\x01", 6));
  const Bytes aac(std::string("aac!"));

  std::atomic<int> attached{0};
  std::atomic<bool> written{false};
  struct Got {
    std::uint64_t video = 0, audio = 0;
    bool in_order = true;
    bool stopped = false;
  };
  // Row k belongs to player thread k. Both dimensions are allocated before the threads start, so
  // references into them stay valid.
  std::vector<std::vector<Got>> got(kThreads, std::vector<Got>(kPerThread));

  std::thread source([&] {
    while (attached.load() < kThreads * kPerThread / 3) std::this_thread::yield();
    // At least 30 of the 90 players have attached by now, so those certainly subscribed before any
    // track existed.
    sp->write()->add_video_track();
    std::this_thread::yield();
    sp->write()->add_audio_track();
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      const auto t = Duration::from_millis(40 * i);
      auto g = sp->read();
      // Frame 0 is the only keyframe, so even a player attaching after the last write has to start
      // there and gets all 100 frames.
      ASSERT_TRUE(g->write_video(i == 0 ? FrameType::IDR : FrameType::P, t, t, i == 0 ? idr : pf).ok());
      ASSERT_TRUE(g->write_audio(t, aac).ok());
    }
    written.store(true);
  });

  std::vector<std::thread> players;
  for (int k = 0; k < kThreads; ++k) {
    players.emplace_back([&, k] {
      std::vector<std::unique_ptr<Subscriber>> subs;
      std::vector<std::int64_t> last_v(kPerThread, -1), last_a(kPerThread, -1);
      // Drains both tracks of each player attached so far. Stopped players are read too, which
      // checks that they deliver nothing.
      auto pass = [&] {
        for (std::size_t i = 0; i < subs.size(); ++i) {
          auto& g = got[k][i];
          for (auto v = subs[i]->read_video(); v.ok() && *v; v = subs[i]->read_video()) {
            if (static_cast<std::int64_t>((*v)->sequence) <= last_v[i]) g.in_order = false;
            last_v[i] = static_cast<std::int64_t>((*v)->sequence);
            ++g.video;
          }
          for (auto a = subs[i]->read_audio(); a; a = subs[i]->read_audio()) {
            if (static_cast<std::int64_t>(a->sequence) <= last_a[i]) g.in_order = false;
            last_a[i] = static_cast<std::int64_t>(a->sequence);
            ++g.audio;
          }
        }
      };
      for (int i = 0; i < kPerThread; ++i) {
        auto s = std::make_unique<Subscriber>(SubscribeOptions{});
        ASSERT_TRUE(s->subscribe(*sp->read()).ok());
        attached.fetch_add(1);
        // Picks i = 3, 10, 17 and 24, so 4 players per thread and 12 in all stop early.
        if (i % 7 == 3) {
          s->stop();
          got[k][i].stopped = true;
        }
        subs.push_back(std::move(s));
        pass();
      }
      // If a write fails, the source returns without setting written. The deadline then ends the
      // loop, and the frame counts report the failure.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!written.load() && std::chrono::steady_clock::now() < deadline) {
        pass();
        std::this_thread::yield();
      }
      // Picks up what was written after the previous pass but before the flag was seen.
      pass();
    });
  }
  source.join();
  for (auto& t : players) t.join();

  for (int k = 0; k < kThreads; ++k) {
    for (int i = 0; i < kPerThread; ++i) {
      const auto& g = got[k][i];
      SCOPED_TRACE("player " + std::to_string(k) + "/" + std::to_string(i));
      EXPECT_TRUE(g.in_order);
      EXPECT_EQ(g.video, g.stopped ? 0u : kFrames);
      EXPECT_EQ(g.audio, g.stopped ? 0u : kFrames);
    }
  }
  EXPECT_EQ(sp->read()->track_waiter_count(), 0u);
}

// Subscribers sleeping on the frame notification on a multi-threaded runtime while another
// thread publishes: every one of them wakes up for the last frame (no lost wake-up).
TEST(StreamConcurrency, SleepingSubscribersReachTheLastFrame) {
  publisher_tracks::PublishOptions o;
  o.ring_size = 32;
  auto sp = std::make_shared<core_adapter::SharedPublisher>("live/w", o);
  sp->write()->add_video_track();
  constexpr std::uint64_t kFrames = 800;
  constexpr int kSubscribers = 16;
  const Bytes idr(std::string("\x00\x00\x00\x02\x65\x01", 6));

  boost::asio::io_context io(4);
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    auto s = std::make_shared<Subscriber>(SubscribeOptions{});
    ASSERT_TRUE(s->subscribe(*sp->read()).ok());
    subs.push_back(s);
    // The lambda holds its own shared_ptr to the subscriber, and co_spawn keeps the lambda until
    // the coroutine ends. Nothing runs before the pool calls io.run().
    boost::asio::co_spawn(
        io,
        [s, &finished]() -> boost::asio::awaitable<void> {
          std::uint64_t last = 0;
          for (;;) {
            for (;;) {
              auto v = s->read_video();
              if (!v.ok() || !*v) break;
              last = (*v)->sequence;
            }
            // Checked before sleeping, because no later write would wake the coroutine once frame
            // 799 has been read.
            if (last == kFrames - 1) break;
            // The critical moment is a frame written after the inner loop found nothing and before
            // this wait takes hold. For frame 799 no further write could make up for a missed
            // notification.
            auto w = s->wait_for_data();
            auto r = co_await std::move(w);
            // A failed wait leaves without counting, so finished stays below 16.
            if (!r) co_return;
          }
          finished.fetch_add(1);
        },
        boost::asio::detached);
  }
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      const auto t = Duration::from_millis(40 * i);
      // With only 32 slots for 800 frames a sleeper can be overtaken. Every frame is a keyframe,
      // so it can resume at any of them and still reach the last.
      ASSERT_TRUE(sp->read()->write_video(FrameType::IDR, t, t, idr).ok());
    }
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  writer.join();
  // All coroutines were spawned before the pool started, and run() returns once they have ended,
  // so these joins wait for all 16 subscribers.
  for (auto& t : pool) t.join();
  EXPECT_EQ(finished.load(), kSubscribers);
}

}  // namespace
}  // namespace ostrivel::core::subscriber
