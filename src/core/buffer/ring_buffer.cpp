/*
 * Stores a track's frames in numbered slots, indexes the keyframes among them, keeps count of the
 * bytes held and lists the contents for diagnostics. A write claims a number from the write
 * counter, fills the slot that number maps to, adds a keyframe to the index and then trims the
 * oldest frames if the byte budget is passed. Readers look at slots and index through atomics
 * alone, so the order of the stores in a write decides what they can see. The index is replaced as
 * a whole under its lock, by the writer and by whoever removes a stale entry.
 */
#include "core/buffer/ring_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/log.hpp"
#include "codec/duration.hpp"

namespace ostrivel::core::buffer {

namespace {
const ostrivel::Logger log{"ostrivel::core::buffer"};

// The index starts as an empty list, not a null pointer, because its users dereference it without
// a check.
std::shared_ptr<const IdrList> empty_index() {
  auto l = std::make_shared<IdrList>();
  l->reserve(RingBuffer::kMaxIdrEntries);
  return l;
}

std::string format_utc_millis(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms_total / 1000);
  auto ms = static_cast<int>(ms_total % 1000);
  // Division and remainder round toward zero, so a time before the epoch needs a borrow: -1 ms
  // gives secs 0 and ms -1, which becomes secs -1 and ms 999.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

// The frame type is tested first, so an IDR type is accepted whatever the media kind or codec; the
// payload is searched only for video not typed IDR.
bool is_ring_keyframe(const codec::AVFrame& f) {
  if (f.frame_type == codec::FrameType::IDR) return true;
  if (f.media_kind == codec::MediaKind::Audio) return false;
  switch (f.payload.codec) {
    case codec::VideoCodec::H264: return f.contains_h264_idr();
    case codec::VideoCodec::H265: return f.contains_h265_irap();
    default: return false;
  }
}

RingBuffer::RingBuffer(std::size_t requested, std::uint64_t byte_budget)
    : capacity_(requested <= kMinCapacity ? kMinCapacity : requested),
      byte_budget_(byte_budget),
      slots_(std::make_unique<Slot[]>(capacity_)),
      idr_list_(empty_index()) {}

// Checking for closure here spares the allocation; the overload checks again.
void RingBuffer::write(codec::AVFrame frame) {
  if (closed()) return;
  write(std::make_shared<const codec::AVFrame>(std::move(frame)));
}

void RingBuffer::write(FramePtr frame) {
  if (!frame || closed()) return;
  const bool key = is_ring_keyframe(*frame);
  // Counted as written: readers may add converted copies of the payload to the frame later.
  const std::uint64_t bytes = frame->payload_size();
  // Copied out now because the pointer is moved into the slot below, while the index and the log
  // still need these values.
  const std::uint64_t seq = frame->sequence;
  const auto type = frame->frame_type;
  const auto ts = frame->pts;

  // The counter advances before the frame is stored, so a reader can meet a claimed slot with its
  // old content. With 8 slots, write number 10 goes to slot 2.
  const std::uint64_t old = write_counter_.fetch_add(1, std::memory_order_acq_rel);
  const auto pos = static_cast<std::size_t>(old % capacity_);
  Slot& slot = slots_[pos];
  // The previous frame is released here unless a reader still holds it.
  FramePtr previous = slot.frame.exchange(std::move(frame));
  // One writer per track, as every source is: the slot's count and the ring's stay in step.
  const std::uint64_t previous_bytes = slot.bytes.exchange(bytes, std::memory_order_acq_rel);
  slot.key.store(key, std::memory_order_release);
  bytes_held_.fetch_add(bytes, std::memory_order_acq_rel);
  bytes_held_.fetch_sub(previous_bytes, std::memory_order_acq_rel);
  // The difference is signed: 500 bytes replacing 700 charge -200.
  charge(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(previous_bytes));
  slot.version.fetch_add(1, std::memory_order_acq_rel);
  slot.sequence.store(seq, std::memory_order_release);
  // Set last, so a reader that sees a slot filled for the first time also sees its sequence and
  // version.
  slot.filled.store(true, std::memory_order_release);

  // An ordinary frame that overwrites a keyframe leaves the old entry in the index; a reader
  // seeking there finds no keyframe and removes it.
  if (key) index_keyframe(pos, seq, ts);

  if (log.enabled(LogLevel::trace)) {
    log.trace("RingBuffer::write: frame written at pos={}, seq={}, type={}, is_idr={}", pos, seq,
              codec::to_string(type), key);
  }
  total_written_.fetch_add(1, std::memory_order_acq_rel);
  previous.reset();
  // Passing this write's own number keeps the new frame even when it alone exceeds the budget.
  if (byte_budget_ != 0 && bytes_held_.load(std::memory_order_acquire) > byte_budget_) trim(old, byte_budget_);
}

// The old charge gets back exactly what the new one takes on. Either may be null, since the
// private helper skips a missing charge.
void RingBuffer::set_charge(std::shared_ptr<RingCharge> c) {
  const auto held = static_cast<std::int64_t>(bytes_held_.load(std::memory_order_acquire));
  charge(-held);
  charge_ = std::move(c);
  charge(held);
}

// Whole frames are dropped, so more may go than asked: with four frames of 250 bytes, shedding 300
// sets the limit to 700, drops two and returns 500.
std::uint64_t RingBuffer::shed(std::uint64_t bytes) {
  const std::uint64_t written = write_counter_.load(std::memory_order_acquire);
  const std::uint64_t before = bytes_held_.load(std::memory_order_acquire);
  if (written == 0 || bytes == 0) return 0;
  trim(written - 1, bytes < before ? before - bytes : 0);
  const std::uint64_t after = bytes_held_.load(std::memory_order_acquire);
  return before > after ? before - after : 0;
}

void RingBuffer::trim(std::uint64_t newest, std::uint64_t limit) {
  // A second writer at the same moment leaves the dropping to the one already at it.
  std::unique_lock lk(trim_lock_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  // Writes before this number were already replaced by newer ones. With 8 slots and newest 10, the
  // ring spans writes 3 to 10, so a cursor left below 3 is moved up.
  const std::uint64_t lapped = newest + 1 > capacity_ ? newest + 1 - capacity_ : 0;
  std::uint64_t c = std::max(oldest_.load(std::memory_order_acquire), lapped);
  std::uint64_t dropped = 0;
  while (c < newest && bytes_held_.load(std::memory_order_acquire) > limit) {
    const auto pos = static_cast<std::size_t>(c % capacity_);
    Slot& slot = slots_[pos];
    // Only the frame, its bytes and perhaps its index entry go; the slot stays filled and keeps
    // its sequence, which is how slot_dropped tells it from one never written.
    FramePtr gone = slot.frame.exchange(nullptr);
    const std::uint64_t freed = slot.bytes.exchange(0, std::memory_order_acq_rel);
    bytes_held_.fetch_sub(freed, std::memory_order_acq_rel);
    charge(-static_cast<std::int64_t>(freed));
    if (gone) {
      ++dropped;
      // The key flag spares ordinary frames the index lock, which is taken here while the trim
      // lock is held.
      if (slot.key.load(std::memory_order_acquire)) remove_idr_at(pos);
    }
    ++c;
  }
  oldest_.store(c, std::memory_order_release);
  if (dropped != 0) {
    frames_dropped_.fetch_add(dropped, std::memory_order_relaxed);
    if (log.enabled(LogLevel::trace))
      log.trace("RingBuffer::trim: dropped {} oldest frames for the byte bound {}, held={}", dropped, limit,
                bytes_held_.load(std::memory_order_relaxed));
  }
}

// The cursor moves only when trim runs, so plain replacement can overtake it; the larger of the
// two bounds counts.
std::uint64_t RingBuffer::oldest_counter() const noexcept {
  const std::uint64_t written = write_counter_.load(std::memory_order_acquire);
  const std::uint64_t lapped = written > capacity_ ? written - capacity_ : 0;
  return std::max(oldest_.load(std::memory_order_acquire), lapped);
}

bool RingBuffer::slot_dropped(std::size_t pos, std::uint64_t seq) const {
  // Only a ring that ever dropped (for its budget or when asked to shed) has slots left empty.
  if (pos >= capacity_ || (byte_budget_ == 0 && oldest_.load(std::memory_order_acquire) == 0)) return false;
  const Slot& slot = slots_[pos];
  // A sequence below the one asked for means the slot still describes an earlier frame, so nothing
  // can be said yet about the awaited one.
  if (!slot.filled.load(std::memory_order_acquire) || slot.sequence.load(std::memory_order_acquire) < seq)
    return false;
  return !slot.frame.load();
}

// Builds a new list and swaps it in, so a reader holding the earlier one can go on iterating.
// Entries for the same slot are left out because their frame was just replaced.
void RingBuffer::index_keyframe(std::size_t pos, std::uint64_t seq, codec::Duration ts) {
  std::lock_guard lk(index_lock_);
  auto current = idr_list_.load();
  auto next = std::make_shared<IdrList>();
  next->reserve(kMaxIdrEntries + 1);
  for (const auto& e : *current)
    if (e.pos != pos) next->push_back(e);
  next->push_back(IdrEntry{pos, seq, ts});
  if (log.enabled(LogLevel::trace)) {
    log.trace("RingBuffer::write: IDR frame written at pos={}, seq={}, ts={}, idr_list_len={}", pos, seq,
              codec::to_debug_string(ts), next->size());
  }
  // Entries are appended in write order, so the excess is cut from the front: a 17th entry pushes
  // out the first.
  if (next->size() > kMaxIdrEntries) next->erase(next->begin(), next->begin() + (next->size() - kMaxIdrEntries));
  idr_list_.store(std::move(next));
}

FramePtr RingBuffer::read(std::size_t pos) const {
  if (pos >= capacity_) return nullptr;
  return slots_[pos].frame.load();
}

// Trimming does not advance the version; only writes do.
std::uint64_t RingBuffer::slot_version(std::size_t pos) const {
  return pos < capacity_ ? slots_[pos].version.load(std::memory_order_acquire) : 0;
}

bool RingBuffer::slot_filled(std::size_t pos) const {
  return pos < capacity_ && slots_[pos].filled.load(std::memory_order_acquire);
}

std::uint64_t RingBuffer::slot_sequence(std::size_t pos) const {
  return pos < capacity_ ? slots_[pos].sequence.load(std::memory_order_acquire) : 0;
}

void RingBuffer::remove_idr_at(std::size_t pos) {
  std::lock_guard lk(index_lock_);
  auto current = idr_list_.load();
  auto next = std::make_shared<IdrList>();
  next->reserve(kMaxIdrEntries + 1);
  for (const auto& e : *current)
    if (e.pos != pos) next->push_back(e);
  log.trace("RingBuffer::remove_idr_at: removed IDR at pos={}, list_len={}", pos, next->size());
  idr_list_.store(std::move(next));
}

// Slots are visited one by one while the writer may go on, so the totals and counts need not
// describe a single instant.
RingSnapshot RingBuffer::snapshot() const {
  RingSnapshot snap;
  snap.frames.reserve(capacity_);
  // Frames carry a monotonic creation time, so its age is subtracted from one wall clock reading:
  // a frame 2 s old at 12:00:05 is listed as 12:00:03.
  const auto now_mono = std::chrono::steady_clock::now();
  const auto now_wall = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (!slots_[i].filled.load(std::memory_order_acquire)) continue;
    auto f = slots_[i].frame.load();
    if (!f) continue;
    RingFrameInfo info;
    auto elapsed = now_mono - f->created_at;
    // A frame created after the clock was sampled would have a negative age and be listed in the
    // future.
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
    info.write_time =
        format_utc_millis(now_wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed));
    info.frame_type =
        f->media_kind == codec::MediaKind::Audio ? std::string("Audio") : std::string(codec::to_string(f->frame_type));
    info.sequence = f->sequence;
    info.timestamp_ms = f->pts.secs * 1000 + f->pts.nanos / 1'000'000;
    info.size = f->payload_size();
    // This test is wider than the index's, so more frames may be marked here than idr_count
    // reports.
    info.keyframe = f->is_keyframe();
    snap.total_size += info.size;
    snap.frames.push_back(std::move(info));
  }
  // Slot order wraps around at the write position, so sorting by sequence restores the stream's
  // order.
  std::stable_sort(snap.frames.begin(), snap.frames.end(),
                   [](const RingFrameInfo& a, const RingFrameInfo& b) { return a.sequence < b.sequence; });
  snap.capacity = capacity_;
  snap.write_position = write_pos();
  snap.total_written = total_written();
  snap.idr_count = idr_list()->size();
  return snap;
}

}  // namespace ostrivel::core::buffer
