#include "core/subscriber/video_reader.hpp"

#include "base/log.hpp"
#include "codec/duration.hpp"

namespace ostrivel::core::subscriber {

namespace {
const ostrivel::Logger log{"ostrivel::core::subscriber"};

codec::Duration to_duration(Clock::duration d) {
  if (d < Clock::duration::zero()) return codec::Duration{};
  return publisher_tracks::from_nanos(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}
}  // namespace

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

}  // namespace ostrivel::core::subscriber

