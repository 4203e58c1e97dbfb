/*
 * Hands out frames from a track's ring one at a time, under different rules for video and audio.
 * Video delivers nothing until the ring reader can be placed on a keyframe, and reports a timeout
 * while that takes too long. Audio instead jumps forward to older frames still in the ring once
 * the writer has overtaken its reader or is about to. Reading moves the ring reader, so each frame
 * is handed out by one call only.
 */
#include "core/subscriber/video_reader.hpp"

#include "base/log.hpp"
#include "codec/duration.hpp"

namespace ostrivel::core::subscriber {

namespace {
const ostrivel::Logger log{"ostrivel::core::subscriber"};

codec::Duration to_duration(Clock::duration d) {
  // A negative span, such as a passed-in now that lies before waiting_since_, counts as zero; cast
  // to unsigned it would become an enormous wait.
  if (d < Clock::duration::zero()) return codec::Duration{};
  return publisher_tracks::from_nanos(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}
}  // namespace

// The ring is taken from track before track is moved away. This relies on reader_ being declared
// before track_, since members are initialised in declaration order.
VideoReader::VideoReader(std::shared_ptr<publisher_tracks::VideoTrack> track,
                         std::optional<codec::Duration> keyframe_wait)
    : reader_(track->ring()), keyframe_wait_(keyframe_wait), track_(std::move(track)) {}

bool VideoReader::has_frame_ready() const {
  if (reader_.state() == buffer::ReaderState::WaitingKeyframe) return !reader_.buffer()->idr_list()->empty();
  return reader_.has_frame_ready();
}

ostrivel::Result<FramePtr, codec::MediaError> VideoReader::read_next_at(const Clock::time_point* now_in) {
  if (reader_.state() == buffer::ReaderState::WaitingKeyframe) {
    const Clock::time_point now = now_in ? *now_in : Clock::now();
    const auto& ring = *reader_.buffer();
    const std::size_t idr_count = ring.idr_count();
    const std::uint64_t total = ring.total_written();
    if (!reader_.seek_to_latest_idr()) {
      // The limit applies only when a start was set through set_waiting_since and keyframe_wait_
      // has a value; otherwise the caller keeps getting null frames. With a limit of 500 ms, 499
      // ms waited gives null and 500 ms the error.
      if (waiting_since_ && keyframe_wait_ &&
          publisher_tracks::to_nanos(to_duration(now - *waiting_since_)) >= publisher_tracks::to_nanos(*keyframe_wait_))
        return Err{codec::MediaError::keyframe_timeout(*keyframe_wait_)};
      log.trace("VideoReader[{}]::read_next: still waiting for keyframe, idr_count={}, total_written={}", reader_.id(),
                idr_count, total);
      return FramePtr{};
    }
    const auto waited = waiting_since_ ? to_duration(now - *waiting_since_) : codec::Duration{};
    log.info("VideoReader[{}]::read_next: found keyframe after waiting {}", reader_.id(), codec::to_debug_string(waited));
    waiting_since_.reset();
  }
  auto item = reader_.read_next();
  if (!item) {
    if (log.enabled(LogLevel::trace)) {
      log.trace("VideoReader[{}]::read_next: RingReader returned None, state={}, available={}, read_pos={}",
                reader_.id(), buffer::to_string(reader_.state()), reader_.available(), reader_.read_pos());
    }
    return FramePtr{};
  }
  ++count_;
  if (!first_pts_) {
    first_pts_ = item->frame->pts;
    start_pts_ = item->frame->pts;
  }
  return std::move(item->frame);
}

AudioReader::AudioReader(std::shared_ptr<publisher_tracks::AudioTrack> track)
    : reader_(track->ring()), track_(std::move(track)) {}

std::optional<buffer::ReadItem> AudioReader::read_next() {
  if (lapped()) resume_at_oldest();
  auto item = reader_.read_next();
  // The ring reader falls back to a keyframe wait when the writer overtook it meanwhile.
  if (!item && reader_.state() != buffer::ReaderState::Normal && resume_at_oldest()) item = reader_.read_next();
  return item;
}

bool AudioReader::lapped() const {
  // Outside Normal, a reader that has read before has lost its place. One with a count of zero is
  // not called lapped here; the second attempt in read_next places it.
  if (reader_.state() != buffer::ReaderState::Normal) return reader_.count() > 0;
  const auto& ring = *reader_.buffer();
  if (reader_.available() + 2 > ring.capacity()) return true;
  // A newer frame than expected in the reader's slot: the writer went past it.
  return ring.slot_filled(reader_.read_pos()) && ring.slot_sequence(reader_.read_pos()) > reader_.expected_seq();
}

bool AudioReader::resume_at_oldest() {
  const auto& ring = *reader_.buffer();
  const std::size_t cap = ring.capacity();
  // The oldest frame held: slot 0 of a ring that has not wrapped yet, else the writer's next
  // slot, or later when the byte budget dropped the oldest frames.
  const std::uint64_t at = ring.oldest_counter() + slack(cap);
  // With capacity 256 the slack is 16, so an oldest counter of 1000 gives 1016, which is slot 1016
  // % 256 = 248. A ring holding no more frames than the slack offers no place to resume.
  if (at >= ring.write_counter()) return false;
  const auto pos = static_cast<std::size_t>(at % cap);
  FramePtr f = ring.read(pos);
  if (!f) return false;
  // Never back to frames already delivered.
  if (reader_.count() > 0 && f->sequence < reader_.expected_seq()) return false;
  log.debug("AudioReader[{}]: lapped, resuming at pos={} seq={} (skipping {})", reader_.id(), pos, f->sequence,
            f->sequence - std::min(f->sequence, reader_.expected_seq()));
  reader_.position_at(buffer::IdrEntry{pos, f->sequence, f->pts});
  return true;
}

}  // namespace ostrivel::core::subscriber

