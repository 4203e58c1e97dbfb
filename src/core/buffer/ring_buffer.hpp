#pragma once
// A track's ring buffer: a fixed-capacity circular store of shared frames plus a short index
// of the most recent keyframe positions.
//
// Writing never blocks and never fails: positions are claimed with an atomic add, the frame
// pointer is swapped into its slot atomically and a full ring simply replaces its oldest
// frame. Readers take no lock; a reader that still holds a replaced frame keeps it alive.
// Only keyframes touch the index lock, which guards the copy-on-write rebuild of the index.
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

class RingBuffer {
 public:
  static constexpr std::size_t kMinCapacity = 8;
  static constexpr std::size_t kMaxIdrEntries = 16;

  // Capacities of 8 or less (0 included) give 8 slots.
  explicit RingBuffer(std::size_t requested_capacity);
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

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void close() noexcept { closed_.store(true, std::memory_order_release); }

  RingSnapshot snapshot() const;

 private:
  struct Slot {
    AtomicSharedPtr<const codec::AVFrame> frame;
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<bool> filled{false};
  };

  void index_keyframe(std::size_t pos, std::uint64_t seq, codec::Duration ts);

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> write_counter_{0};
  alignas(64) std::atomic<std::uint64_t> total_written_{0};
  AtomicSharedPtr<const IdrList> idr_list_;
  std::mutex index_lock_;
  std::atomic<bool> closed_{false};
};

}  // namespace ostrivel::core::buffer
