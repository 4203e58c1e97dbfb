#pragma once
// Frames of a stream -> whole MPEG-TS segments, for live HLS and HLS recordings alike. Video is
// written as Annex-B access units with delimiter (and the parameter sets before every key frame),
// AAC with ADTS headers. Segments open at a key frame and are cut at the first key frame once the
// target duration has passed; while the stream shows no video they are cut by time. A segment is
// always cut when it grows far beyond its target, so memory stays bounded whatever comes in.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/bytes.hpp"
#include "codec/elementary.hpp"
#include "codec/frame.hpp"
#include "codec/ts_mux.hpp"
#include "hls/error.hpp"
#include "sdk/media/subscriber_handle.hpp"

namespace plugin_hls {

using ostrivel::Result;
using ostrivel::codec::Bytes;
using ostrivel::codec::Duration;
using FramePtr = std::shared_ptr<const ostrivel::codec::AVFrame>;

class TsSegmenter {
 public:
  // A finished segment: its whole transport stream (beginning with PAT and PMT) and its length.
  using OnSegment = std::function<Result<void, HlsError>(Bytes data, Duration duration)>;

  TsSegmenter(Duration target, std::size_t max_segment_bytes, std::string stream_path)
      : target_(target), max_bytes_(max_segment_bytes), stream_path_(std::move(stream_path)) {}

  Result<void, HlsError> push_video(const FramePtr& f, const OnSegment& done);
  Result<void, HlsError> push_audio(const FramePtr& f, const OnSegment& done);
  // Closes the segment in progress, measured up to the last frame written.
  Result<void, HlsError> finish(const OnSegment& done);
  bool segment_open() const { return start_.has_value(); }
  // Whether the segment being handed to OnSegment is the first of a new run of the stream (a
  // publisher that took over, or new parameter sets: the frames' configuration is a new one, or
  // their numbers start again): a playlist marks a discontinuity before it.
  bool discontinuous() const { return closing_discontinuous_; }
  // The stream has video: segments then open only at a key frame, and audio before it is dropped
  // (a segment starting with audio alone would play with a gap).
  void expect_video(bool on) { expect_video_ = on; }

 private:
  void open(Duration at);
  Result<void, HlsError> close(Duration duration, const OnSegment& done);
  Result<void, HlsError> maybe_cut(Duration t, bool cut_point, const OnSegment& done);
  // A new run begins: the segment in progress ends with what it has, and the next one opens at
  // the new run's first key frame, marked discontinuous.
  Result<void, HlsError> new_run(const OnSegment& done);

  Duration target_;
  std::size_t max_bytes_;
  std::string stream_path_;
  ostrivel::codec::ts::TsMuxer muxer_{ostrivel::codec::ts::TsMuxer::Preset::Hls};
  ostrivel::codec::AnnexBWriter annexb_;
  std::shared_ptr<const ostrivel::codec::VideoCodecConfig> video_config_;
  std::shared_ptr<const ostrivel::codec::VideoCodecConfig> recorded_config_;  // the last with a record
  std::vector<std::uint8_t> buffer_;
  std::size_t reserve_ = 1024 * 1024;
  std::optional<Duration> start_;
  Duration last_;
  bool video_seen_ = false;
  bool expect_video_ = false;
  bool audio_seen_ = false;
  bool started_video_ = false;
  bool warned_video_ = false;
  bool warned_audio_ = false;
  // Frame numbers restart with each publisher's tracks: one lower than the last is a new run.
  std::optional<std::uint64_t> last_video_seq_, last_audio_seq_;
  bool next_discontinuous_ = false;     // the next segment opened begins a new run
  bool open_discontinuous_ = false;     // the segment in progress does
  bool closing_discontinuous_ = false;  // the segment being handed out does
};

// Reads every frame the subscriber has ready and hands both tracks to the segmenter in decoding
// order, so segments interleave them as they play. The two vectors are scratch space kept by the caller.
Result<void, HlsError> drain_into(ostrivel::sdk::SubscriberHandle& sub, TsSegmenter& seg,
                                  const TsSegmenter::OnSegment& done, std::vector<FramePtr>& video,
                                  std::vector<FramePtr>& audio);

}  // namespace plugin_hls
