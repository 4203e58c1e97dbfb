/*
 * Checks what a RingBuffer holds after a run of writes, through its slots, its keyframe index, its
 * counters and its snapshot. A write fills the slot at write_pos and moves on, wrapping at the
 * capacity; a keyframe also enters the index. Frames leave in two ways, overwritten by a later lap
 * or dropped to stay within an optional byte budget, and the tests keep the two apart. Tests that
 * look for log lines raise the level to trace for the writes and lower it again afterwards.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "core/buffer/ring_buffer.hpp"
#include "test_frames.hpp"

namespace ostrivel::core::buffer {
namespace {

using namespace core::testing;
using codec::FrameType;
using codec::VideoCodec;

std::vector<std::size_t> idr_positions(const RingBuffer& rb) {
  std::vector<std::size_t> out;
  for (const auto& e : *rb.idr_list()) out.push_back(e.pos);
  return out;
}

TEST(RingBuffer, CapacityHasAFloorOfEight) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 8}, {1, 8}, {8, 8}, {9, 9}, {256, 256}};
  for (auto [req, want] : cases) {
    RingBuffer rb(req);
    EXPECT_EQ(rb.capacity(), want) << req;
    EXPECT_EQ(rb.write_pos(), 0u);
    EXPECT_EQ(rb.total_written(), 0u);
    EXPECT_TRUE(rb.idr_list()->empty());
  }
}

// Eight writes fill slots 0 to 7 and bring the position back to 0. The ninth replaces frame 0 in
// slot 0, whose version goes from 1 to 2, while slot 1 still holds frame 1 from the first lap.
TEST(RingBuffer, WrapsAndCountsSlotVersions) {
  RingBuffer rb(8);
  for (std::uint64_t i = 0; i < 8; ++i) rb.write(pframe(i));
  EXPECT_EQ(rb.write_pos(), 0u);
  EXPECT_EQ(rb.total_written(), 8u);
  EXPECT_EQ(rb.slot_version(0), 1u);
  rb.write(pframe(8));
  EXPECT_EQ(rb.slot_version(0), 2u);
  EXPECT_EQ(rb.read(0)->sequence, 8u);
  EXPECT_EQ(rb.slot_sequence(0), 8u);
  EXPECT_EQ(rb.read(1)->sequence, 1u);
}

TEST(RingBuffer, ReadOutsideOrUnwrittenGivesNothing) {
  RingBuffer rb(8);
  rb.write(pframe(0));
  EXPECT_EQ(rb.read(8), nullptr);
  EXPECT_EQ(rb.read(100), nullptr);
  EXPECT_EQ(rb.read(1), nullptr);
  EXPECT_FALSE(rb.slot_filled(1));
  EXPECT_NE(rb.read(0), nullptr);
}

TEST(RingBuffer, ClosedRingDropsWrites) {
  RingBuffer rb(8);
  rb.write(idr(0));
  rb.close();
  // This write leaves no trace: neither counter moves, slot 1 stays empty and the keyframe is not
  // indexed.
  rb.write(idr(1));
  EXPECT_EQ(rb.write_counter(), 1u);
  EXPECT_EQ(rb.total_written(), 1u);
  EXPECT_EQ(rb.read(1), nullptr);
  EXPECT_EQ(rb.idr_list()->size(), 1u);
  EXPECT_EQ(rb.read(0)->sequence, 0u);  // stored frames stay readable
}

TEST(RingBuffer, KeyframeIndexKeepsTheSixteenNewest) {
  set_log_level(LogLevel::trace);
  ostrivel::testing::LogCapture cap;
  RingBuffer rb(32);
  for (std::uint64_t i = 0; i < 17; ++i) rb.write(idr(i));
  // The level goes back before the first ASSERT, which would leave the test at once on failure and
  // keep later tests at trace.
  set_log_level(LogLevel::info);
  const auto list = rb.idr_list();
  ASSERT_EQ(list->size(), 16u);
  EXPECT_EQ(list->front().seq, 1u);
  EXPECT_EQ(list->back().seq, 16u);
  // The logged length is 17 although the list ends with 16, because it counts the new entry before
  // the oldest one is cut.
  EXPECT_TRUE(cap.contains("RingBuffer::write: IDR frame written at pos=16, seq=16, ts=0ns, idr_list_len=17"));
  EXPECT_TRUE(cap.contains("RingBuffer::write: frame written at pos=16, seq=16, type=IDR, is_idr=true"));
}

TEST(RingBuffer, RewrittenPositionMovesToTheEnd) {
  RingBuffer rb(8);
  rb.write(idr(0));  // pos 0
  rb.write(idr(1));  // pos 1
  for (std::uint64_t i = 2; i < 8; ++i) rb.write(pframe(i));
  rb.write(idr(8));  // pos 0 again
  // The index follows the order of writing, not of slots: the entry for frame 0 is gone, and slot
  // 0 comes back behind slot 1 with frame 8.
  EXPECT_EQ(idr_positions(rb), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(rb.idr_list()->back().seq, 8u);
}

TEST(RingBuffer, WhichFramesEnterTheIndex) {
  struct Case {
    const char* name;
    codec::AVFrame frame;
    bool indexed;
  };
  std::vector<Case> cases;
  cases.push_back({"audio", audio(0), false});
  cases.push_back({"VP9 typed P", video(0, FrameType::P, true, VideoCodec::VP9), false});
  cases.push_back({"VP9 typed IDR", video(0, FrameType::IDR, false, VideoCodec::VP9), true});
  cases.push_back({"H.264 typed P with IDR slice", video(0, FrameType::P, true), true});
  cases.push_back({"H.264 typed I without IDR slice", video(0, FrameType::I, false), false});
  cases.push_back({"H.264 P", pframe(0), false});
  for (auto& c : cases) {
    RingBuffer rb(8);
    rb.write(std::move(c.frame));
    EXPECT_EQ(rb.idr_list()->size(), c.indexed ? 1u : 0u) << c.name;
  }
}

TEST(RingBuffer, RemoveIdrAtLeavesOthersAndLogs) {
  set_log_level(LogLevel::trace);
  ostrivel::testing::LogCapture cap;
  RingBuffer rb(8);
  rb.write(idr(0));
  rb.write(idr(1));
  // No keyframe is indexed at position 5, so the list stays as it is, yet the call is still
  // logged, with the unchanged length 2.
  rb.remove_idr_at(5);
  EXPECT_EQ(idr_positions(rb), (std::vector<std::size_t>{0, 1}));
  rb.remove_idr_at(0);
  set_log_level(LogLevel::info);
  EXPECT_EQ(idr_positions(rb), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(cap.contains("RingBuffer::remove_idr_at: removed IDR at pos=5, list_len=2"));
  EXPECT_TRUE(cap.contains("RingBuffer::remove_idr_at: removed IDR at pos=0, list_len=1"));
}

TEST(RingBuffer, SnapshotOfFreshRing) {
  RingBuffer rb(16);
  auto s = rb.snapshot();
  EXPECT_TRUE(s.frames.empty());
  EXPECT_EQ(s.total_size, 0u);
  EXPECT_EQ(s.capacity, 16u);
  EXPECT_EQ(s.write_position, 0u);
  EXPECT_EQ(s.total_written, 0u);
  EXPECT_EQ(s.idr_count, 0u);
}

// Eleven writes into 8 slots leave frames 3 to 10, with 8, 9 and 10 in slots 0 to 2. Listing by
// slot would start at 8, so the snapshot has to order by sequence. The next write position is 11
// mod 8 = 3.
TEST(RingBuffer, SnapshotListsNewestInSequenceOrder) {
  RingBuffer rb(8);
  rb.write(idr(0, 2500));
  for (std::uint64_t i = 1; i < 11; ++i) rb.write(pframe(i));
  auto s = rb.snapshot();
  ASSERT_EQ(s.frames.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s.frames[i].sequence, 3 + i);
  EXPECT_EQ(s.write_position, 3u);
  EXPECT_EQ(s.total_written, 11u);
  // Each frame has one 4-byte NAL unit behind a 4-byte length, so 8 frames of 8 bytes make 64.
  EXPECT_EQ(s.total_size, 8u * 8u);  // AVCC size of each frame
  ASSERT_EQ(s.frames[0].write_time.size(), 24u);
  EXPECT_EQ(s.frames[0].write_time.back(), 'Z');
}

TEST(RingBuffer, SnapshotFrameFields) {
  RingBuffer rb(8);
  rb.write(audio(0, 2500));
  rb.write(video(1, FrameType::I, false));
  auto s = rb.snapshot();
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[0].frame_type, "Audio");
  EXPECT_FALSE(s.frames[0].keyframe);
  EXPECT_EQ(s.frames[0].timestamp_ms, 2500u);
  EXPECT_EQ(s.frames[1].frame_type, "I");
  EXPECT_TRUE(s.frames[1].keyframe);
}

// Sorted because slot order stops matching sequence order once the ring has wrapped; slots that
// are unwritten or dropped give null and are skipped.
std::vector<std::uint64_t> held_sequences(const RingBuffer& rb) {
  std::vector<std::uint64_t> out;
  for (std::size_t pos = 0; pos < rb.capacity(); ++pos)
    if (auto f = rb.read(pos)) out.push_back(f->sequence);
  std::sort(out.begin(), out.end());
  return out;
}

// What a ring with a byte budget holds after a run of writes: the newest frames within the budget
// (the newest always), its byte count that of the frames it holds, and every dropped slot known.
TEST(RingBuffer, ByteBudgetDropsTheOldestFrames) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::uint64_t budget;
    std::vector<std::size_t> sizes;  // of frames 0, 1, ...
    std::vector<std::uint64_t> held;
    std::uint64_t dropped;
  };
  // A total equal to the budget is kept: in the fourth case 400 + 900 = 1300 bytes lose three
  // frames of 100 and stop at 1000. The dropped count covers only the budget: in the sixth case
  // frames 0 and 1 are overwritten by the second lap and count as none. In the last case only two
  // frames of 100 fit in 250, so eight of ten are dropped before their slots come round again.
  const std::vector<Case> cases = {
      {"under the budget", 16, 1000, {300, 300, 300}, {0, 1, 2}, 0},
      {"oldest go first", 16, 1000, {300, 300, 300, 300, 300}, {2, 3, 4}, 2},
      {"exactly the budget is kept", 16, 900, {300, 300, 300}, {0, 1, 2}, 0},
      {"one large frame pushes out many", 16, 1000, {100, 100, 100, 100, 900}, {3, 4}, 3},
      {"the newest is kept past the budget", 16, 100, {50, 500}, {1}, 1},
      {"the slot count still bounds", 8, 1 << 20, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, {2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"both bounds over a lap", 8, 250, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, {8, 9}, 8},
  };
  for (const auto& c : cases) {
    RingBuffer rb(c.capacity, c.budget);
    std::uint64_t seq = 0;
    // The size given to sized() includes the 4-byte length, so the table's sizes can be summed and
    // compared with bytes_held().
    for (auto size : c.sizes) rb.write(sized(seq++, false, size));
    EXPECT_EQ(held_sequences(rb), c.held) << c.name;
    std::uint64_t want_bytes = 0;
    for (auto s : c.held) want_bytes += c.sizes[s];
    EXPECT_EQ(rb.bytes_held(), want_bytes) << c.name;
    EXPECT_EQ(rb.frames_dropped(), c.dropped) << c.name;
    EXPECT_EQ(rb.total_written(), c.sizes.size()) << c.name;
    EXPECT_EQ(rb.write_counter(), c.sizes.size()) << c.name;
    EXPECT_EQ(rb.snapshot().total_size, want_bytes) << c.name;
    // Each slot left empty by the budget says so for its own frame, and only for it.
    for (std::size_t pos = 0; pos < rb.capacity(); ++pos) {
      // What remains is a slot that was written but reads as null, that is, a dropped one; it
      // still knows the sequence of its lost frame.
      if (!rb.slot_filled(pos) || rb.read(pos)) continue;
      EXPECT_TRUE(rb.slot_dropped(pos, rb.slot_sequence(pos))) << c.name << " pos " << pos;
      EXPECT_FALSE(rb.slot_dropped(pos, rb.slot_sequence(pos) + 1)) << c.name << " pos " << pos;
    }
  }
}

TEST(RingBuffer, WithoutBudgetNothingIsDropped) {
  RingBuffer rb(8);
  for (std::uint64_t i = 0; i < 20; ++i) rb.write(sized(i, false, 1 << 16));
  EXPECT_EQ(held_sequences(rb).size(), 8u);
  EXPECT_EQ(rb.bytes_held(), 8u << 16);
  EXPECT_EQ(rb.frames_dropped(), 0u);
  // Frame 0 is long gone from slot 0, but a later lap overwrote it, which does not count as
  // dropping.
  EXPECT_FALSE(rb.slot_dropped(0, 0));
}

// The keyframe stays in the index while its group fits the budget, and leaves it with its frame.
TEST(RingBuffer, KeyframeLeavesTheIndexWhenDropped) {
  RingBuffer rb(64, 1000);
  rb.write(sized(0, true, 300));
  // 300 + 7 * 100 = 1000 bytes, exactly the budget, so the keyframe still stays.
  for (std::uint64_t i = 1; i <= 7; ++i) rb.write(sized(i, false, 100));
  ASSERT_EQ(rb.idr_count(), 1u);
  EXPECT_EQ(rb.bytes_held(), 1000u);
  // At 1100 bytes the oldest frame has to go. That is the keyframe with its 300 bytes, which
  // leaves 800 and an empty index.
  rb.write(sized(8, false, 100));
  EXPECT_EQ(rb.idr_count(), 0u);
  EXPECT_EQ(rb.read(0), nullptr);
  EXPECT_EQ(rb.bytes_held(), 800u);
  rb.write(sized(9, true, 300));
  ASSERT_EQ(rb.idr_count(), 1u);
  EXPECT_EQ(rb.idr_list()->back().seq, 9u);
}

}  // namespace
}  // namespace ostrivel::core::buffer
