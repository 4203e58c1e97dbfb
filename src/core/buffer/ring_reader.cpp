#include "core/buffer/ring_reader.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace ostrivel::core::buffer {

namespace {
const ostrivel::Logger log{"ostrivel::core::buffer"};
std::atomic<std::uint64_t> g_next_reader_id{1};
}  // namespace

std::string_view to_string(ReaderState s) {
  switch (s) {
    case ReaderState::Init: return "Init";
    case ReaderState::WaitingKeyframe: return "WaitingKeyframe";
    case ReaderState::Normal: return "Normal";
    case ReaderState::CatchingUp: return "CatchingUp";
  }
  return "Init";
}

std::uint64_t next_reader_id() { return g_next_reader_id.fetch_add(1, std::memory_order_relaxed); }

RingReader::RingReader(std::shared_ptr<RingBuffer> buffer) : buffer_(std::move(buffer)), id_(next_reader_id()) {}

std::size_t RingReader::available() const {
  const std::size_t w = buffer_->write_pos();
  return w >= read_pos_ ? w - read_pos_ : w + buffer_->capacity() - read_pos_;
}

bool RingReader::has_frame_ready() const {
  const auto& b = *buffer_;
  return read_pos_ < b.capacity() && read_pos_ != b.write_pos() && b.slot_filled(read_pos_);
}

std::optional<ReadItem> RingReader::read_next() {
  auto& b = *buffer_;
  // A closed ring takes no more frames, but the ones it holds are still read: a publisher that
  // leaves must not take its last frames away from its players.
  const std::size_t write_pos = b.write_pos();
  if (write_pos == read_pos_) {
    // Up to date, unless the writer lapped the reader by whole rings: then the slot the reader
    // waits for already holds the expected frame or a newer one.
    if (state_ != ReaderState::Normal || !b.slot_filled(read_pos_)) return std::nullopt;
    const std::uint64_t held = b.slot_sequence(read_pos_);
    if (held < expected_seq_) return std::nullopt;
    // The very frame expected: the writer stored it after the reader looked at the write
    // position. Only a newer frame there means the reader was lapped.
    if (held > expected_seq_) {
      log.trace("RingReader[{}]::read_next: too far behind, distance={}, catching up", id_, b.capacity());
      state_ = ReaderState::CatchingUp;
      if (!seek_to_latest_idr()) return std::nullopt;
    }
  } else if (state_ == ReaderState::Normal) {
    const std::size_t distance = available();
    // Catch up only when the newest keyframe lies ahead; when it is behind the reader (a GOP
    // longer than the ring) the reader keeps reading and relies on the sequence check.
    if (distance > b.capacity() - 2 && !newest_keyframe_behind()) {
      log.trace("RingReader[{}]::read_next: too far behind, distance={}, catching up", id_, distance);
      state_ = ReaderState::CatchingUp;
      if (!seek_to_latest_idr()) return std::nullopt;
    }
  }

  FramePtr frame = b.read(read_pos_);
  if (!frame && b.slot_dropped(read_pos_, expected_seq_)) {
    // The byte budget dropped the frame the reader waits for: what follows it cannot be decoded
    // without it, so the reader moves on to a keyframe as a lapped one does.
    log.trace("RingReader[{}]::read_next: frame at pos={} dropped for the byte budget, seeking", id_, read_pos_);
    state_ = ReaderState::CatchingUp;
    if (!seek_to_latest_idr()) return std::nullopt;
    frame = b.read(read_pos_);
  }
  if (!frame && b.write_counter() > read_pos_) {
    // The writer takes a slot before it stores the frame in it: this one is on its way. Waiting
    // for a keyframe here would skip the rest of the group of pictures.
    return std::nullopt;
  }
  if (!frame) {
    log.trace("RingReader[{}]::read_next: buffer.read({}) returned None, write_pos={}, state={}, switching to "
              "WaitingKeyframe",
              id_, read_pos_, write_pos, to_string(state_));
    state_ = ReaderState::WaitingKeyframe;
    return std::nullopt;
  }
  // An older frame than expected: the writer has claimed this slot but not stored its frame
  // yet. Nothing to deliver for now; jumping to a keyframe, or taking the old frame, would
  // replay frames already sent. (A reader that has delivered nothing yet takes any frame.)
  if ((state_ == ReaderState::Normal || count_ > 0) && frame->sequence < expected_seq_) return std::nullopt;
  if (state_ == ReaderState::Normal && frame->sequence != expected_seq_) {
    log.trace("RingReader[{}]::read_next: sequence mismatch at pos={}, expected={}, got={}, seeking", id_, read_pos_,
              expected_seq_, frame->sequence);
    state_ = ReaderState::CatchingUp;
    if (!seek_to_latest_idr()) return std::nullopt;
    frame.reset();
  }

  if (!frame) frame = b.read(read_pos_);
  if (!frame) return std::nullopt;
  ReadItem item;
  item.version = b.slot_version(read_pos_);
  expected_seq_ = frame->sequence + 1;
  read_pos_ = (read_pos_ + 1) % b.capacity();
  ++count_;
  state_ = ReaderState::Normal;
  item.frame = std::move(frame);
  item.read_pos = read_pos_;
  return item;
}

bool RingReader::newest_keyframe_behind() const {
  if (count_ == 0) return false;
  auto list = buffer_->idr_list();
  return !list->empty() && list->back().seq < expected_seq_;
}

bool RingReader::resume_after(std::uint64_t seq) {
  auto& b = *buffer_;
  const std::size_t cap = b.capacity();
  // From the newest slot back to the one holding `seq`. The writer takes a slot before it stores
  // its frame, so the newest slot may still hold a frame of the lap before: only the very frame
  // `seq` marks the place, anything else leaves the reader as it is.
  std::uint64_t after = b.write_counter();  // write count just after the frame `seq`
  for (std::size_t back = 0; after > 0 && back + 2 < cap; ++back, --after) {
    const std::size_t pos = static_cast<std::size_t>((after - 1) % cap);
    if (!b.slot_filled(pos)) return false;
    const std::uint64_t held = b.slot_sequence(pos);
    if (held > seq) continue;
    if (held != seq) return false;
    read_pos_ = static_cast<std::size_t>(after % cap);
    expected_seq_ = seq + 1;
    state_ = ReaderState::Normal;
    return true;
  }
  return false;
}

bool RingReader::seek_to_latest_idr() {
  auto& b = *buffer_;
  const std::size_t write_pos = b.write_pos();
  const std::uint64_t total = b.total_written();
  for (;;) {
    auto list = b.idr_list();
    if (list->empty()) {
      state_ = ReaderState::WaitingKeyframe;
      log.trace("RingReader[{}]::seek_to_latest_idr: no valid IDR found, write_pos={}, total_written={}, waiting for "
                "keyframe",
                id_, write_pos, total);
      return false;
    }
    const IdrEntry e = list->back();
    FramePtr f = b.read(e.pos);
    if (!f) {
      log.trace("RingReader[{}]::seek_to_latest_idr: IDR at index={} has no frame data, removing from list and trying "
                "next",
                id_, e.pos);
      b.remove_idr_at(e.pos);
      continue;
    }
    if (!is_ring_keyframe(*f)) {
      log.trace("RingReader[{}]::seek_to_latest_idr: IDR at index={} overwritten (not IDR anymore, got seq={}), "
                "removing from list and trying next",
                id_, e.pos, f->sequence);
      b.remove_idr_at(e.pos);
      continue;
    }
    if (count_ > 0 && std::max(e.seq, f->sequence) < expected_seq_) {
      // The newest keyframe was delivered already: going back would replay frames.
      state_ = ReaderState::WaitingKeyframe;
      log.trace("RingReader[{}]::seek_to_latest_idr: no valid IDR found, write_pos={}, total_written={}, waiting for "
                "keyframe",
                id_, write_pos, total);
      return false;
    }
    read_pos_ = e.pos;
    expected_seq_ = e.seq;
    state_ = ReaderState::Normal;
    const std::size_t cap = b.capacity();
    const std::size_t distance = write_pos >= e.pos ? write_pos - e.pos : write_pos + cap - e.pos;
    log.trace("RingReader[{}]::seek_to_latest_idr: found valid IDR at index={}, seq={}, write_pos={}, "
              "total_written={}, distance={}, capacity={}, NEW read_pos={}",
              id_, e.pos, e.seq, write_pos, total, distance, cap, read_pos_);
    return true;
  }
}

std::optional<IdrEntry> find_frame_at_or_before(const RingBuffer& ring, codec::Duration ts) {
  std::optional<IdrEntry> best;    // the newest frame at or before ts
  std::optional<IdrEntry> oldest;  // the oldest frame, when every frame is later than ts
  for (std::size_t pos = 0; pos < ring.capacity(); ++pos) {
    FramePtr f = ring.read(pos);
    if (!f) continue;
    const IdrEntry e{pos, f->sequence, f->pts};
    if (f->pts <= ts && (!best || f->sequence > best->seq)) best = e;
    if (!oldest || f->sequence < oldest->seq) oldest = e;
  }
  return best ? best : oldest;
}

std::optional<IdrEntry> find_start_keyframe(const RingBuffer& ring, codec::Duration buffer_time) {
  auto list = ring.idr_list();
  if (list->empty()) return std::nullopt;
  const auto& newest = list->back();
  const codec::Duration target = newest.ts > buffer_time ? newest.ts - buffer_time : codec::Duration{};
  for (auto it = list->rbegin(); it != list->rend(); ++it)
    if (it->ts <= target) return *it;
  return list->front();
}

}  // namespace ostrivel::core::buffer
