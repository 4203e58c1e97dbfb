#pragma once
// A track's ring buffer: a fixed-capacity circular store of shared frames plus a short index
// of the most recent keyframe positions.
//
// Writing never blocks and never fails: positions are claimed with an atomic add, the frame
// pointer is swapped into its slot atomically and a full ring simply replaces its oldest
// frame. Readers take no lock; a reader that still holds a replaced frame keeps it alive.
// Only keyframes touch the index lock, which guards the copy-on-write rebuild of the index.
//
// A ring may also keep a byte budget: the frames it holds, counted by the size each had when it
// was written, are at most that many bytes, the newest frame always kept. Past the budget the
// writer drops its oldest frames, as it replaces the oldest frame at the slot count; a dropped
// frame leaves its slot empty but filled, and a reader that reaches it lost frames, so it moves
// to a keyframe as a lapped reader does. A dropped keyframe leaves the index at once, so a joiner
// starts at the next keyframe of a group of pictures longer than the budget. The drop cursor is
// the writer's own (a lock no reader takes, and only when the budget is passed).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/frame.hpp"
#include "core/buffer/atomic_shared_ptr.hpp"

namespace ostrivel::core::buffer {

using FramePtr = std::shared_ptr<const codec::AVFrame>;

struct IdrEntry {
  std::size_t pos = 0;      // slot index at which the keyframe was written
  std::uint64_t seq = 0;    // the keyframe's sequence
  codec::Duration ts{};     // the keyframe's pts
};
using IdrList = std::vector<IdrEntry>;

// One frame of a ring snapshot (diagnostic listing).
struct RingFrameInfo {
  std::string write_time;   // "%Y-%m-%dT%H:%M:%S.mmmZ", UTC
  std::string frame_type;   // "Audio" or the frame type's name
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint64_t size = 0;
  bool keyframe = false;
};

struct RingSnapshot {
  std::vector<RingFrameInfo> frames;  // sorted by sequence
  std::uint64_t total_size = 0;
  std::size_t capacity = 0;
  std::size_t write_position = 0;
  std::uint64_t total_written = 0;
  std::size_t idr_count = 0;
};

// The ring's keyframe test: type IDR, or a video frame whose H.264 NAL units hold an IDR
// slice or whose H.265 NAL units hold an IRAP picture. Stricter than AVFrame::is_keyframe,
// which also accepts frames typed I.
bool is_ring_keyframe(const codec::AVFrame& frame);

// What else a ring's bytes are counted against (the pool the rings of anonymous publishers share):
// told of every change of the bytes held, by whoever changes them, with no lock.
class RingCharge {
 public:
  virtual ~RingCharge() = default;
  virtual void charge(std::int64_t delta) noexcept = 0;
};

class RingBuffer {
 public:
  static constexpr std::size_t kMinCapacity = 8;
  static constexpr std::size_t kMaxIdrEntries = 16;

  // Capacities of 8 or less (0 included) give 8 slots; a byte budget of 0 keeps no byte bound.
  explicit RingBuffer(std::size_t requested_capacity, std::uint64_t byte_budget = 0);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores a frame in the next slot; dropped silently once the ring is closed.
  void write(codec::AVFrame frame);
  void write(FramePtr frame);

  // The frame in slot `pos`; null for a position at or beyond capacity or a never-written slot.
  FramePtr read(std::size_t pos) const;
  // Number of writes into slot `pos` so far (0 for an invalid position).
  std::uint64_t slot_version(std::size_t pos) const;
  bool slot_filled(std::size_t pos) const;
  std::uint64_t slot_sequence(std::size_t pos) const;
  // Whether slot `pos` held the frame `seq` and dropped it for the byte budget.
  bool slot_dropped(std::size_t pos, std::uint64_t seq) const;
  // The write count of the oldest frame the ring may still hold (count and bytes both).
  std::uint64_t oldest_counter() const noexcept;

  // Counts the ring's bytes against `charge` from now on (what it holds now included), and no
  // longer against the earlier one (given back what it holds). Only while no writer runs: before
  // the first write, or under the lock that keeps the writer out.
  void set_charge(std::shared_ptr<RingCharge> charge);
  // Drops the oldest frames until `bytes` fewer are held, the newest frame always kept; returns the
  // bytes dropped. Only from the writer, or while no writer runs, as the drops at the budget.
  std::uint64_t shed(std::uint64_t bytes);

  // Replaces the index by one without entries at `pos`.
  void remove_idr_at(std::size_t pos);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t write_pos() const noexcept {
    return static_cast<std::size_t>(write_counter_.load(std::memory_order_acquire) % capacity_);
  }
  std::uint64_t write_counter() const noexcept { return write_counter_.load(std::memory_order_acquire); }
  std::uint64_t total_written() const noexcept { return total_written_.load(std::memory_order_acquire); }
  std::shared_ptr<const IdrList> idr_list() const { return idr_list_.load(); }
  std::size_t idr_count() const { return idr_list()->size(); }
  std::uint64_t byte_budget() const noexcept { return byte_budget_; }
  // The bytes of the frames held, as written.
  std::uint64_t bytes_held() const noexcept { return bytes_held_.load(std::memory_order_acquire); }
  // Frames dropped for the byte budget, so far.
  std::uint64_t frames_dropped() const noexcept { return frames_dropped_.load(std::memory_order_relaxed); }

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void close() noexcept { closed_.store(true, std::memory_order_release); }

  RingSnapshot snapshot() const;

 private:
  struct Slot {
    AtomicSharedPtr<const codec::AVFrame> frame;
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<bool> filled{false};
    std::atomic<std::uint64_t> bytes{0};  // of the frame held, as written
    std::atomic<bool> key{false};
  };

  void index_keyframe(std::size_t pos, std::uint64_t seq, codec::Duration ts);
  // Drops the oldest frames before the write numbered `newest` while the bytes pass `limit`.
  void trim(std::uint64_t newest, std::uint64_t limit);
  void charge(std::int64_t delta) noexcept {
    if (charge_) charge_->charge(delta);
  }

  const std::size_t capacity_;
  const std::uint64_t byte_budget_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> write_counter_{0};
  alignas(64) std::atomic<std::uint64_t> total_written_{0};
  AtomicSharedPtr<const IdrList> idr_list_;
  std::mutex index_lock_;
  alignas(64) std::atomic<std::uint64_t> bytes_held_{0};
  std::atomic<std::uint64_t> oldest_{0};  // the drop cursor, a write count
  std::atomic<std::uint64_t> frames_dropped_{0};
  std::mutex trim_lock_;
  std::shared_ptr<RingCharge> charge_;  // the writer's own, like the drop cursor
  std::atomic<bool> closed_{false};
};

}  // namespace ostrivel::core::buffer
