#pragma once
// One consumer's position in a RingBuffer. The writer never waits for readers, so a reader
// notices by itself when it was lapped or its next slot was overwritten, and then restarts at
// the newest keyframe of the ring's index. Every operation answers at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/buffer/ring_buffer.hpp"

namespace ostrivel::core::buffer {

enum class ReaderState : std::uint8_t { Init = 0, WaitingKeyframe = 1, Normal = 2, CatchingUp = 3 };
std::string_view to_string(ReaderState s);

// Process-wide source of reader ids (first value 1), shared by every kind of reader.
std::uint64_t next_reader_id();

struct ReadItem {
  FramePtr frame;
  std::uint64_t version = 0;
  std::size_t read_pos = 0;  // the position after this frame
};

class RingReader {
 public:
  explicit RingReader(std::shared_ptr<RingBuffer> buffer);

  // The next frame, or nothing when none is available yet. A closed ring still yields the
  // frames it holds.
  std::optional<ReadItem> read_next();
  // Moves to the newest usable keyframe of the index; false when there is none.
  bool seek_to_latest_idr();
  // Goes on just after the frame numbered `seq` when the ring still holds it and every frame
  // after it (a reader whose frames another reader's reads stood in for, which picks up where
  // those left off); false, the reader left where it was, otherwise.
  bool resume_after(std::uint64_t seq);
  // How many frames the reader is behind the writer (modulo capacity).
  std::size_t available() const;
  bool has_frame_ready() const;

  // Places the reader at an index entry (start positioning).
  void position_at(const IdrEntry& e) {
    read_pos_ = e.pos;
    expected_seq_ = e.seq;
    state_ = ReaderState::Normal;
  }

  const std::shared_ptr<RingBuffer>& buffer() const { return buffer_; }
  std::size_t read_pos() const { return read_pos_; }
  std::uint64_t expected_seq() const { return expected_seq_; }
  std::uint64_t count() const { return count_; }
  std::uint64_t id() const { return id_; }
  ReaderState state() const { return state_; }
  void set_state(ReaderState s) { state_ = s; }
  void set_read_pos(std::size_t p) { read_pos_ = p; }
  void set_expected_seq(std::uint64_t s) { expected_seq_ = s; }

 private:
  bool newest_keyframe_behind() const;

  std::shared_ptr<RingBuffer> buffer_;
  std::size_t read_pos_ = 0;
  std::uint64_t expected_seq_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t id_;
  ReaderState state_ = ReaderState::Init;
};

// The slot of the newest frame whose pts is at or before `ts`, or of the oldest frame when every
// frame is later; nothing for an empty ring. Frames being replaced while it looks may make the
// choice a little older or newer, never invalid: the reader re-checks sequences as it reads.
std::optional<IdrEntry> find_frame_at_or_before(const RingBuffer& ring, codec::Duration ts);

// The keyframe at which a new reader starts: the newest entry whose ts lies at least
// `buffer_time` before the newest keyframe's ts; the oldest entry when none is that old.
std::optional<IdrEntry> find_start_keyframe(const RingBuffer& ring, codec::Duration buffer_time);

}  // namespace ostrivel::core::buffer
