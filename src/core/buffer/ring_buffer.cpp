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

bool is_ring_keyframe(const codec::AVFrame& f) {
  if (f.frame_type == codec::FrameType::IDR) return true;
  if (f.media_kind == codec::MediaKind::Audio) return false;
  switch (f.payload.codec) {
    case codec::VideoCodec::H264: return f.contains_h264_idr();
    case codec::VideoCodec::H265: return f.contains_h265_irap();
    default: return false;
  }
}

RingBuffer::RingBuffer(std::size_t requested)
    : capacity_(requested <= kMinCapacity ? kMinCapacity : requested),
      slots_(std::make_unique<Slot[]>(capacity_)),
      idr_list_(empty_index()) {}

void RingBuffer::write(codec::AVFrame frame) {
  if (closed()) return;
  write(std::make_shared<const codec::AVFrame>(std::move(frame)));
}

void RingBuffer::write(FramePtr frame) {
  if (!frame || closed()) return;
  const bool key = is_ring_keyframe(*frame);
  const std::uint64_t seq = frame->sequence;
  const auto type = frame->frame_type;
  const auto ts = frame->pts;

  const std::uint64_t old = write_counter_.fetch_add(1, std::memory_order_acq_rel);
  const auto pos = static_cast<std::size_t>(old % capacity_);
  Slot& slot = slots_[pos];
  // The previous frame is released here unless a reader still holds it.
  FramePtr previous = slot.frame.exchange(std::move(frame));
  slot.version.fetch_add(1, std::memory_order_acq_rel);
  slot.sequence.store(seq, std::memory_order_release);
  slot.filled.store(true, std::memory_order_release);

  if (key) index_keyframe(pos, seq, ts);

  if (log.enabled(LogLevel::trace)) {
    log.trace("RingBuffer::write: frame written at pos={}, seq={}, type={}, is_idr={}", pos, seq,
              codec::to_string(type), key);
  }
  total_written_.fetch_add(1, std::memory_order_acq_rel);
  previous.reset();
}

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
  if (next->size() > kMaxIdrEntries) next->erase(next->begin(), next->begin() + (next->size() - kMaxIdrEntries));
  idr_list_.store(std::move(next));
}

FramePtr RingBuffer::read(std::size_t pos) const {
  if (pos >= capacity_) return nullptr;
  return slots_[pos].frame.load();
}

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

RingSnapshot RingBuffer::snapshot() const {
  RingSnapshot snap;
  snap.frames.reserve(capacity_);
  const auto now_mono = std::chrono::steady_clock::now();
  const auto now_wall = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (!slots_[i].filled.load(std::memory_order_acquire)) continue;
    auto f = slots_[i].frame.load();
    if (!f) continue;
    RingFrameInfo info;
    auto elapsed = now_mono - f->created_at;
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
    info.write_time =
        format_utc_millis(now_wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed));
    info.frame_type =
        f->media_kind == codec::MediaKind::Audio ? std::string("Audio") : std::string(codec::to_string(f->frame_type));
    info.sequence = f->sequence;
    info.timestamp_ms = f->pts.secs * 1000 + f->pts.nanos / 1'000'000;
    info.size = f->payload_size();
    info.keyframe = f->is_keyframe();
    snap.total_size += info.size;
    snap.frames.push_back(std::move(info));
  }
  std::stable_sort(snap.frames.begin(), snap.frames.end(),
                   [](const RingFrameInfo& a, const RingFrameInfo& b) { return a.sequence < b.sequence; });
  snap.capacity = capacity_;
  snap.write_position = write_pos();
  snap.total_written = total_written();
  snap.idr_count = idr_list()->size();
  return snap;
}

}  // namespace ostrivel::core::buffer
