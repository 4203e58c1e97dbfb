/*
 * Exercises StreamHandle without a pool or worker: entries are added with update_subscribers,
 * messages are pushed from the test and the receiving ends are read directly. Sending completes
 * within the call, so results can be checked at once with try_recv, and small capacities force
 * losses on purpose. The last test checks the hash against known values, including the one the
 * dispatcher relies on for a sample path.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/dispatcher/siphash.hpp"
#include "core/dispatcher/stream_handle.hpp"

namespace ostrivel::core::dispatcher {
namespace {

struct Entry {
  DispatchReceiver rx;
  std::shared_ptr<QueueSubscriberStats> stats;
};

Entry add_entry(StreamHandle& h, std::uint64_t id, std::size_t capacity, bool video, bool audio) {
  auto [tx, rx] = bounded_queue<DispatchMessage>(capacity);
  QueueSubscriber s;
  s.id = id;
  s.sender = std::move(tx);
  s.wants_video = video;
  s.wants_audio = audio;
  // The copy of s placed in the list shares this stats object, so the test sees the drops counted
  // by the handle.
  auto stats = s.stats;
  h.update_subscribers([&](const SubscriberList& cur) {
    // The current list is const and may be in use by a sender, so a changed copy is returned
    // instead.
    auto next = cur;
    next.push_back(s);
    return next;
  });
  return Entry{std::move(rx), stats};
}

TEST(StreamHandle, WrittenFramesGoToTheEntriesThatWantThem) {
  StreamHandle h("live/a");
  auto v = add_entry(h, 1, 8, true, false);
  auto a = add_entry(h, 2, 8, false, true);
  EXPECT_EQ(h.subscriber_count(), 2u);

  struct Case {
    std::uint8_t kind;
    codec::MediaKind media;
    codec::FrameType type;
  };
  for (const auto& c : {Case{2, codec::MediaKind::Video, codec::FrameType::P},
                        Case{1, codec::MediaKind::Video, codec::FrameType::IDR},
                        Case{0, codec::MediaKind::Audio, codec::FrameType::Unknown}}) {
    h.write_frame(HandleFrame{codec::Bytes(std::string("xyz")), 1500, c.kind});
    // Each pass sends one frame and takes it out again, so the empty check on the other queue
    // covers this frame and the earlier ones.
    auto& want = c.media == codec::MediaKind::Video ? v : a;
    auto& other = c.media == codec::MediaKind::Video ? a : v;
    auto m = want.rx.try_recv();
    ASSERT_TRUE(m) << int(c.kind);
    EXPECT_EQ(m->kind, c.media == codec::MediaKind::Video ? DispatchMessage::Kind::VideoFrame
                                                          : DispatchMessage::Kind::AudioFrame);
    EXPECT_EQ(m->frame->frame_type, c.type);
    EXPECT_EQ(m->frame->media_kind, c.media);
    EXPECT_EQ(m->frame->sequence, 0u);
    EXPECT_EQ(m->frame->pts, codec::Duration::from_millis(1500));
    EXPECT_EQ(m->frame->dts, m->frame->pts);
    EXPECT_EQ(m->frame->payload.format, codec::PayloadFormat::Raw);
    EXPECT_EQ(m->frame->data.size(), 3u);
    EXPECT_FALSE(other.rx.try_recv());
  }
  // Three writes count as three, although each frame found just one interested entry.
  EXPECT_EQ(h.frames_sent(), 3u);
}

TEST(StreamHandle, AFullQueueLosesAndCountsTheMessage) {
  StreamHandle h("live/b");
  auto small = add_entry(h, 1, 1, true, true);
  auto roomy = add_entry(h, 2, 8, true, true);
  auto f = std::make_shared<const codec::AVFrame>();
  h.send_video(f);
  h.send_video(f);
  // With capacity 1, the first frame fills the queue and the second is lost and counted. The roomy
  // entry gets both, so one full queue does not hold back the others.
  EXPECT_EQ(small.stats->dropped.load(), 1u);
  EXPECT_EQ(roomy.stats->dropped.load(), 0u);
  EXPECT_EQ(roomy.rx.size(), 2u);
  auto m = small.rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->frame.get(), f.get());  // shared, not copied
}

TEST(StreamHandle, HeadersAndEnd) {
  StreamHandle h("live/c");
  auto v = add_entry(h, 1, 8, true, false);
  auto both = add_entry(h, 2, 8, true, true);
  auto closed = add_entry(h, 3, 8, true, true);
  // Replacing the receiver closes the queue while its entry stays in the list, so later sends are
  // refused as closed, not as full.
  closed.rx = DispatchReceiver();  // its owner went away

  h.send_sequence_headers(codec::Bytes(std::string("V")), codec::Bytes(std::string("A")));
  // An absent header sends nothing, so only the audio header goes out and the video-only entry
  // sees no second message.
  h.send_sequence_headers(std::nullopt, codec::Bytes(std::string("A2")));
  EXPECT_EQ(v.rx.try_recv()->kind, DispatchMessage::Kind::VideoSequenceHeader);
  EXPECT_FALSE(v.rx.try_recv());
  EXPECT_EQ(both.rx.try_recv()->kind, DispatchMessage::Kind::VideoSequenceHeader);
  EXPECT_EQ(both.rx.try_recv()->kind, DispatchMessage::Kind::AudioSequenceHeader);
  // The size of 2 tells this header, "A2", from the one-byte "A" taken just before.
  EXPECT_EQ(both.rx.try_recv()->header.size(), 2u);

  h.send_end();
  EXPECT_EQ(v.rx.try_recv()->kind, DispatchMessage::Kind::End);
  EXPECT_EQ(both.rx.try_recv()->kind, DispatchMessage::Kind::End);
  // Four messages were refused by this entry, two audio headers, one video header and End, yet
  // only refusals by a full queue are counted.
  EXPECT_EQ(closed.stats->dropped.load(), 0u);
  EXPECT_EQ(h.subscriber_count(), 3u);  // the closed entry stays until its owner removes it
}

TEST(StreamHandle, WithoutEntriesOnlyTheCounterMoves) {
  StreamHandle h("live/d");
  EXPECT_EQ(h.subscriber_count(), 0u);
  EXPECT_EQ(h.stream_path(), "live/d");
  h.write_frame(HandleFrame{codec::Bytes(std::string("x")), 0, 1});
  EXPECT_EQ(h.frames_sent(), 1u);
  EXPECT_FALSE(h.active());
}

TEST(StreamHandle, ConcurrentListChangesAndSends) {
  StreamHandle h("live/e");
  std::vector<DispatchReceiver> keep[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread appends to its own vector, so keep needs no lock. Holding the receivers
        // keeps the queues open during the sends.
        keep[t].push_back(add_entry(h, static_cast<std::uint64_t>(t * 100 + i), 4, true, true).rx);
        h.write_frame(HandleFrame{codec::Bytes(std::string("f")), static_cast<std::uint64_t>(i), 2});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads add 50 entries each. If two updates could start from the same list, one entry
  // would be overwritten and the size would fall below 200.
  EXPECT_EQ(h.subscriber_count(), 200u);
  // Queues of capacity 4 may overflow here without affecting this figure, which counts calls to
  // send a frame.
  EXPECT_EQ(h.frames_sent(), 200u);
}

// The span does not own the bytes; the temporaries passed below live until the end of the full
// expression, which covers the hash call.
std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) { return v; }

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(SipHash, PublishedVectors) {
  // Reference key 00 01 .. 0f, messages 00 01 .. (n-1).
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // The lengths cover the block logic: 0 gives only the closing word, 1 adds a single tail byte,
  // and 15 gives one full word plus the longest tail, seven bytes.
  EXPECT_EQ(siphash24(k0, k1, bytes(counting(0))), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(k0, k1, bytes(counting(1))), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash24(k0, k1, bytes(counting(15))), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 with zero keys.
  EXPECT_EQ(siphash13(0, 0, bytes(counting(1))), 0x68a914128e01e473ULL);
  EXPECT_EQ(siphash13(0, 0, bytes(counting(15))), 0xf30eb725bb91c9eaULL);
  // These are the bytes path_hash builds for "live/test", final marker included, so the value must
  // match the one expected in the pool's test.
  std::vector<std::uint8_t> path{'l', 'i', 'v', 'e', '/', 't', 'e', 's', 't', 0xff};
  EXPECT_EQ(siphash13(0, 0, bytes(path)), 0x9e5df69d0cc9b969ULL);
}

}  // namespace
}  // namespace ostrivel::core::dispatcher
