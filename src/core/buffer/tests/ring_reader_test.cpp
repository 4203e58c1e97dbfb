#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "core/buffer/ring_reader.hpp"
#include "test_frames.hpp"

namespace ostrivel::core::buffer {
namespace {

using namespace core::testing;

std::shared_ptr<RingBuffer> ring(std::size_t cap = 8) { return std::make_shared<RingBuffer>(cap); }

std::vector<std::uint64_t> drain(RingReader& r) {
  std::vector<std::uint64_t> seqs;
  while (auto item = r.read_next()) seqs.push_back(item->frame->sequence);
  return seqs;
}

TEST(RingReader, FreshReaderOnEmptyRingStaysInit) {
  auto rb = ring();
  RingReader r(rb);
  EXPECT_FALSE(r.read_next().has_value());
  EXPECT_EQ(r.state(), ReaderState::Init);
  EXPECT_FALSE(r.has_frame_ready());
}

TEST(RingReader, IdsAreUniqueAndIncreasing) {
  auto rb = ring();
  RingReader a(rb), b(rb);
  EXPECT_GT(b.id(), a.id());
}

TEST(RingReader, ReadsInOrderAndReportsVersionAndPosition) {
  auto rb = ring();
  rb->write(idr(0));
  rb->write(pframe(1));
  RingReader r(rb);
  auto first = r.read_next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->frame->sequence, 0u);
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->read_pos, 1u);
  EXPECT_EQ(r.state(), ReaderState::Normal);
  EXPECT_EQ(drain(r), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(r.count(), 2u);
}

TEST(RingReader, CatchesUpWhenFarBehind) {
  // capacity 8: a distance of 6 is read normally, 7 makes the reader seek.
  struct Case {
    std::uint64_t writes;
    std::uint64_t first_seq;
  };
  for (Case c : {Case{6, 0}, Case{7, 4}}) {
    auto rb = ring();
    RingReader r(rb);
    r.position_at(IdrEntry{0, 0, {}});
    for (std::uint64_t i = 0; i < c.writes; ++i) rb->write(i == 0 || i == 4 ? idr(i) : pframe(i));
    auto item = r.read_next();
    ASSERT_TRUE(item.has_value()) << c.writes;
    EXPECT_EQ(item->frame->sequence, c.first_seq) << c.writes;
  }
}

TEST(RingReader, LappedByAWholeRingIsNotUpToDate) {
  auto rb = ring();
  for (std::uint64_t i = 0; i < 8; ++i) rb->write(i == 0 ? idr(i) : pframe(i));
  RingReader r(rb);
  r.position_at(IdrEntry{0, 0, {}});
  ASSERT_EQ(drain(r).size(), 8u);
  EXPECT_FALSE(r.read_next().has_value());  // really up to date
  for (std::uint64_t i = 8; i < 16; ++i) rb->write(i == 8 ? idr(i) : pframe(i));
  ASSERT_EQ(rb->write_pos(), r.read_pos());
  EXPECT_EQ(drain(r), (std::vector<std::uint64_t>{8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(RingReader, GopLongerThanRingNeverReplays) {
  auto rb = ring();
  RingReader r(rb);
  std::vector<std::uint64_t> seen;
  for (std::uint64_t i = 0; i < 40; ++i) {
    rb->write(i == 0 ? idr(i) : pframe(i));
    if (i % 7 == 6) {
      auto got = drain(r);
      seen.insert(seen.end(), got.begin(), got.end());
    }
  }
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << i;
}

TEST(RingReader, SequenceMismatchSeeksToNewestKeyframe) {
  auto rb = ring();
  for (std::uint64_t i = 0; i < 3; ++i) rb->write(i == 0 ? idr(i) : pframe(i));
  RingReader r(rb);
  ASSERT_EQ(drain(r), (std::vector<std::uint64_t>{0, 1, 2}));
  // The writer laps the reader: slot 3 gets seq 11 while the reader expects 3.
  for (std::uint64_t i = 3; i < 12; ++i) rb->write(i == 9 ? idr(i) : pframe(i));
  EXPECT_EQ(r.available(), 1u);
  EXPECT_EQ(drain(r), (std::vector<std::uint64_t>{9, 10, 11}));
}

TEST(RingReader, SlotNotYetReplacedIsNotAJump) {
  // The writer has claimed the slot (write_pos moved) but the slot still holds the frame of
  // the previous lap: the reader waits instead of jumping back to a keyframe.
  auto rb = ring();
  for (std::uint64_t i = 0; i < 3; ++i) rb->write(i == 0 ? idr(i) : pframe(i));
  RingReader r(rb);
  r.position_at(IdrEntry{1, 9, {}});  // expects seq 9 at slot 1, which still holds seq 1
  EXPECT_FALSE(r.read_next().has_value());
  EXPECT_EQ(r.state(), ReaderState::Normal);
  EXPECT_EQ(r.read_pos(), 1u);
}

TEST(RingReader, WaitingReaderNeverGoesBack) {
  auto rb = ring();
  for (std::uint64_t i = 0; i < 4; ++i) rb->write(audio(i));
  RingReader r(rb);
  r.set_state(ReaderState::WaitingKeyframe);
  ASSERT_EQ(drain(r), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // Lost its place (as after a failed catch-up) while slot 4 is still empty of new frames:
  r.set_state(ReaderState::WaitingKeyframe);
  r.set_read_pos(1);  // holds seq 1, older than the 4 expected
  EXPECT_FALSE(r.read_next().has_value());
  for (std::uint64_t i = 4; i < 10; ++i) rb->write(audio(i));  // slot 1 now holds seq 9
  auto item = r.read_next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->frame->sequence, 9u);
}

TEST(RingReader, StaleIndexEntriesAreRemoved) {
  auto rb = ring();
  rb->write(idr(0));
  rb->write(idr(1));
  for (std::uint64_t i = 2; i < 10; ++i) rb->write(pframe(i));  // slots 0 and 1 now hold P frames
  RingReader r(rb);
  r.set_read_pos(3);
  EXPECT_FALSE(r.seek_to_latest_idr());
  EXPECT_EQ(r.state(), ReaderState::WaitingKeyframe);
  EXPECT_EQ(r.read_pos(), 3u);
  EXPECT_TRUE(rb->idr_list()->empty());
}

TEST(RingReader, SlotOverwrittenByAnotherKeyframeIsAccepted) {
  auto rb = ring();
  rb->write(idr(0));
  for (std::uint64_t i = 1; i < 8; ++i) rb->write(pframe(i));
  RingReader r(rb);
  rb->remove_idr_at(0);
  rb->write(idr(8));  // slot 0 again, indexed anew
  ASSERT_TRUE(r.seek_to_latest_idr());
  EXPECT_EQ(r.read_pos(), 0u);
  EXPECT_EQ(r.expected_seq(), 8u);
}

TEST(RingReader, WaitingReaderOnAudioRingDeliversWhenFilled) {
  auto rb = ring();
  RingReader r(rb);
  r.set_state(ReaderState::WaitingKeyframe);
  EXPECT_FALSE(r.read_next().has_value());
  rb->write(audio(0));
  auto item = r.read_next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->frame->sequence, 0u);
}

TEST(RingReader, EmptySlotSwitchesToWaitingKeyframe) {
  set_log_level(LogLevel::trace);
  ostrivel::testing::LogCapture cap;
  auto rb = ring();
  rb->write(idr(0));
  RingReader r(rb);
  r.set_read_pos(4);  // never written
  EXPECT_FALSE(r.read_next().has_value());
  set_log_level(LogLevel::info);
  EXPECT_EQ(r.state(), ReaderState::WaitingKeyframe);
  EXPECT_EQ(r.read_pos(), 4u);
  EXPECT_TRUE(cap.contains("returned None, write_pos=1, state=Init, switching to WaitingKeyframe"));
}

// Closing takes no more frames, but the ones written before the close are still read.
TEST(RingReader, ClosedRingStillYieldsWhatItHolds) {
  auto rb = ring();
  rb->write(idr(0));
  rb->write(pframe(1));
  RingReader r(rb);
  rb->close();
  rb->write(pframe(2));
  EXPECT_TRUE(r.has_frame_ready());
  EXPECT_EQ(r.available(), 2u);
  auto a = r.read_next();
  auto b = r.read_next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->frame->sequence, 0u);
  EXPECT_EQ(b->frame->sequence, 1u);
  EXPECT_FALSE(r.read_next().has_value());
  EXPECT_FALSE(r.has_frame_ready());
}

TEST(RingReader, AvailableWrapsAroundCapacity) {
  auto rb = ring();
  for (std::uint64_t i = 0; i < 10; ++i) rb->write(pframe(i));  // write_pos 2
  RingReader r(rb);
  r.set_read_pos(6);
  EXPECT_EQ(r.available(), 4u);
}

// A reader the writer overtook goes on just after a given frame while the ring holds it and
// everything after it; otherwise (gone from the ring, never written, a gap) it stays put.
TEST(RingReader, ResumesJustAfterAFrameTheRingStillHolds) {
  struct Case {
    const char* name;
    std::uint64_t after;
    bool placed;
    std::vector<std::uint64_t> next;  // what the reader reads then
  };
  // An 8-slot ring holding 10..17 (keyframes 8 and 16): the reader stopped at 3.
  const Case cases[] = {
      {"a frame in the middle", 12, true, {13, 14, 15, 16, 17}},
      {"the newest frame", 17, true, {}},
      {"a frame the writer is about to overwrite", 10, false, {16, 17}},
      {"a frame overwritten already", 5, false, {16, 17}},
      {"a frame not written yet", 30, false, {16, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rb = ring(8);
    RingReader r(rb);
    rb->write(idr(0));
    for (std::uint64_t s = 1; s <= 3; ++s) rb->write(pframe(s));
    EXPECT_EQ(drain(r).size(), 4u);
    for (std::uint64_t s = 4; s <= 17; ++s) rb->write(s % 8 == 0 ? idr(s) : pframe(s));
    EXPECT_EQ(r.resume_after(c.after), c.placed);
    EXPECT_EQ(drain(r), c.next);
  }
}

TEST(FindStartKeyframe, PicksByBufferTime) {
  auto rb = ring(16);
  rb->write(idr(0, 10'000));
  rb->write(idr(1, 12'000));
  rb->write(idr(2, 14'000));
  struct Case {
    std::uint64_t buffer_ms;
    std::uint64_t want_seq;
  };
  for (Case c : {Case{3'000, 0}, Case{0, 2}, Case{20'000, 0}, Case{2'000, 1}}) {
    auto e = find_start_keyframe(*rb, ms(c.buffer_ms));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->seq, c.want_seq) << c.buffer_ms;
  }
  EXPECT_FALSE(find_start_keyframe(*ring(), ms(0)).has_value());
}

// A reader whose next frame the byte budget dropped goes on at the next keyframe, never at the
// P-frames after the gap; with no keyframe ahead it waits for one.
TEST(RingReader, FrameDroppedForTheBudgetMovesToTheNextKeyframe) {
  auto rb = std::make_shared<RingBuffer>(64, 1000);
  rb->write(sized(0, true, 100));
  rb->write(sized(1, false, 100));
  RingReader r(rb);
  ASSERT_TRUE(r.seek_to_latest_idr());
  EXPECT_EQ(drain(r), (std::vector<std::uint64_t>{0, 1}));
  // Frames 2.. go by while the reader is slow; 0 to 3 are dropped.
  for (std::uint64_t i = 2; i <= 13; ++i) rb->write(sized(i, false, 100));
  ASSERT_EQ(rb->read(2), nullptr);
  EXPECT_FALSE(r.read_next().has_value());
  EXPECT_EQ(r.state(), ReaderState::WaitingKeyframe);
  rb->write(sized(14, true, 100));
  ASSERT_TRUE(r.seek_to_latest_idr());
  EXPECT_EQ(drain(r), (std::vector<std::uint64_t>{14}));
}

// A joiner of a group of pictures longer than the budget finds no keyframe to start at, and
// starts at the next one; one placed at a keyframe that is dropped before its first read moves on
// the same way instead of taking what follows it.
TEST(RingReader, JoinerOfAGopLongerThanTheBudgetStartsAtTheNextKeyframe) {
  auto rb = std::make_shared<RingBuffer>(64, 1000);
  rb->write(sized(0, true, 400));
  rb->write(sized(1, false, 400));
  RingReader placed(rb);
  ASSERT_TRUE(placed.seek_to_latest_idr());
  for (std::uint64_t i = 2; i <= 5; ++i) rb->write(sized(i, false, 400));
  EXPECT_FALSE(find_start_keyframe(*rb, codec::Duration{}).has_value());
  RingReader joiner(rb);
  EXPECT_FALSE(joiner.seek_to_latest_idr());
  EXPECT_FALSE(joiner.read_next().has_value());
  EXPECT_FALSE(placed.read_next().has_value());
  EXPECT_EQ(placed.state(), ReaderState::WaitingKeyframe);
  rb->write(sized(6, true, 400));
  rb->write(sized(7, false, 400));
  for (RingReader* r : {&joiner, &placed}) {
    ASSERT_TRUE(r->seek_to_latest_idr());
    EXPECT_EQ(drain(*r), (std::vector<std::uint64_t>{6, 7}));
  }
}

// Readers beside a writer that drops frames for the byte budget all the time: each reader's
// frames keep their order, a reader that lost frames goes on only at a keyframe, and the ring's
// byte count stays that of the frames it holds.
TEST(RingReader, ConcurrentReadersGoOnAtAKeyframeAfterDroppedFrames) {
  auto rb = std::make_shared<RingBuffer>(64, 4000);
  constexpr std::uint64_t kFrames = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> faults{0};
  for (int n = 0; n < 4; ++n) {
    readers.emplace_back([&, n] {
      RingReader r(rb);
      std::uint64_t last = 0;
      bool any = false;
      for (;;) {
        const bool finished = done.load();
        if (r.state() == ReaderState::WaitingKeyframe || r.state() == ReaderState::Init) (void)r.seek_to_latest_idr();
        auto item = r.read_next();
        if (!item) {
          if (finished) break;
          std::this_thread::yield();
          continue;
        }
        const auto& f = *item->frame;
        const bool key = f.frame_type == codec::FrameType::IDR;
        if ((!any && !key) || (any && f.sequence <= last) || (any && f.sequence != last + 1 && !key)) ++faults;
        any = true;
        last = f.sequence;
        // Some readers are slow, so that the writer outruns them.
        if (n % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  for (std::uint64_t i = 0; i < kFrames; ++i) rb->write(sized(i, i % 10 == 0, 100 + (i * 37) % 400));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  std::uint64_t held = 0;
  for (std::size_t pos = 0; pos < rb->capacity(); ++pos)
    if (auto f = rb->read(pos)) held += 100 + (f->sequence * 37) % 400;
  EXPECT_EQ(rb->bytes_held(), held);
  EXPECT_LE(rb->bytes_held(), 4000u);
  EXPECT_GT(rb->frames_dropped(), 0u);
}

}  // namespace
}  // namespace ostrivel::core::buffer
