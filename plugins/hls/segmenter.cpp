#include "hls/segmenter.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace plugin_hls {
namespace {

namespace ts = ostrivel::codec::ts;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;
using ostrivel::codec::VideoCodec;
const ostrivel::Logger log{"plugin_hls::remuxer"};

bool is_key(const ostrivel::codec::AVFrame& f, VideoCodec codec) {
  if (f.frame_type == FrameType::IDR || f.frame_type == FrameType::I) return true;
  if (f.media_kind != MediaKind::Video) return false;
  if (codec == VideoCodec::H264) return f.contains_h264_idr();
  if (codec == VideoCodec::H265) return f.contains_h265_irap();
  return false;
}

}  // namespace

void TsSegmenter::open(Duration at) {
  buffer_.clear();
  buffer_.reserve(reserve_);
  // PAT and PMT go first; they are filled in at the cut, once the streams present are known.
  buffer_.resize(ts::kPsiSize);
  start_ = at;
  open_discontinuous_ = std::exchange(next_discontinuous_, false);
}

Result<void, HlsError> TsSegmenter::new_run(const OnSegment& done) {
  Result<void, HlsError> r;
  if (start_) r = close(last_ > *start_ ? last_ - *start_ : Duration{}, done);
  next_discontinuous_ = true;
  started_video_ = false;
  return r;
}

Result<void, HlsError> TsSegmenter::close(Duration duration, const OnSegment& done) {
  if (!start_) return {};
  start_.reset();
  if (buffer_.size() <= ts::kPsiSize) return {};
  muxer_.declare(video_seen_, audio_seen_);
  muxer_.write_psi_into(buffer_.data());
  reserve_ = std::max<std::size_t>(reserve_, buffer_.size() + buffer_.size() / 4);
  Bytes data(std::move(buffer_));
  buffer_ = {};
  closing_discontinuous_ = open_discontinuous_;
  return done(std::move(data), duration);
}

Result<void, HlsError> TsSegmenter::maybe_cut(Duration t, bool cut_point, const OnSegment& done) {
  if (!start_) {
    if (cut_point) open(t);
    return {};
  }
  const Duration elapsed = t - *start_;
  const Duration hard = std::max(target_ + target_ + target_, target_ + Duration::from_secs(10));
  // Time stamps jitter by a millisecond or two; a key frame that is due but for that still cuts,
  // or every segment of a stream whose key frames match the target would come out twice as long.
  const Duration slack = Duration::from_millis(100);
  const bool due = (cut_point && elapsed + slack >= target_) || elapsed >= hard || buffer_.size() >= max_bytes_;
  if (!due) return {};
  auto r = close(elapsed, done);
  open(t);
  return r;
}

Result<void, HlsError> TsSegmenter::finish(const OnSegment& done) {
  if (!start_) return {};
  return close(last_ - *start_, done);
}

Result<void, HlsError> TsSegmenter::push_video(const FramePtr& f, const OnSegment& done) {
  const VideoCodec codec = f->video_config ? f->video_config->codec : VideoCodec::H264;
  if (codec != VideoCodec::H264 && codec != VideoCodec::H265) {
    if (!warned_video_) {
      warned_video_ = true;
      log.warn("HLS: video codec {} cannot be carried in MPEG-TS here, stream {} goes without video",
               ostrivel::codec::to_string(codec), stream_path_);
    }
    return {};
  }
  // A stream's configuration is a new one only when its parameters changed or a new source
  // took it over; a configuration with no record (parameter sets not known yet) tells nothing.
  const bool restarted = last_video_seq_ && f->sequence < *last_video_seq_;
  last_video_seq_ = f->sequence;
  const bool recorded = f->video_config && f->video_config->record;
  const bool new_config = recorded && recorded_config_ && f->video_config != recorded_config_;
  if (recorded) recorded_config_ = f->video_config;
  if (restarted || new_config) {
    auto r = new_run(done);
    if (!r) return r;
  }
  if (f->video_config && f->video_config != video_config_) {
    video_config_ = f->video_config;
    if (video_config_->record)
      annexb_.set_parameter_sets(ostrivel::codec::parameter_sets_from_record(codec, video_config_->record->span()));
    muxer_.set_video_codec(codec);
  }
  const bool key = is_key(*f, codec);
  if (!started_video_) {
    // Nothing before the first key frame can be decoded.
    if (!key) return {};
    started_video_ = true;
  }
  const auto* units = f->payload.nal_units();
  if (!units || units->empty()) return {};
  video_seen_ = true;
  auto r = maybe_cut(f->pts, key, done);
  if (!r) return r;
  if (!start_) return {};
  ts::PesInput in;
  in.pid = ts::kVideoPid;
  in.stream_id = ts::kVideoStreamId;
  in.time = {f->pts.as_millis(), f->dts.as_millis()};
  in.with_pcr = key;
  in.is_video = true;
  in.payload = annexb_.access_unit(codec, *units, key);
  muxer_.append_pes(buffer_, in);
  last_ = std::max(last_, f->pts);
  return {};
}

Result<void, HlsError> TsSegmenter::push_audio(const FramePtr& f, const OnSegment& done) {
  if (f->data.empty()) return {};
  const AudioCodec codec = f->audio_config ? f->audio_config->codec : AudioCodec::AAC;
  std::optional<ostrivel::codec::AacConfig> aac;
  if (codec == AudioCodec::AAC && f->audio_config && f->audio_config->record)
    aac = ostrivel::codec::parse_aac_config(f->audio_config->record->span());
  const bool framed = ostrivel::codec::has_adts_header(f->data.span());
  if (codec != AudioCodec::AAC || (!aac && !framed)) {
    if (!warned_audio_) {
      warned_audio_ = true;
      log.warn("HLS: audio codec {} cannot be carried in MPEG-TS here, stream {} goes without audio",
               ostrivel::codec::to_string(codec), stream_path_);
    }
    return {};
  }
  if (last_audio_seq_ && f->sequence < *last_audio_seq_) {
    auto r = new_run(done);
    if (!r) return r;
  }
  last_audio_seq_ = f->sequence;
  if (!start_ && expect_video_) return {};
  audio_seen_ = true;
  auto r = maybe_cut(f->pts, !video_seen_ && !expect_video_, done);
  if (!r) return r;
  if (!start_) return {};
  std::array<std::uint8_t, 7> header{};
  std::span<const std::uint8_t> pieces[2];
  std::size_t count = 0;
  if (!framed) {
    header = ostrivel::codec::adts_header(*aac, f->data.size());
    pieces[count++] = header;
  }
  pieces[count++] = f->data.span();
  ts::PesInput in;
  in.pid = ts::kAudioPid;
  in.stream_id = ts::kAudioStreamId;
  in.time = {f->pts.as_millis(), f->pts.as_millis()};
  in.is_video = false;
  in.payload = std::span<const std::span<const std::uint8_t>>(pieces, count);
  muxer_.append_pes(buffer_, in);
  last_ = std::max(last_, f->pts);
  return {};
}

Result<void, HlsError> drain_into(ostrivel::sdk::SubscriberHandle& sub, TsSegmenter& seg,
                                  const TsSegmenter::OnSegment& done, std::vector<FramePtr>& video,
                                  std::vector<FramePtr>& audio) {
  video.clear();
  audio.clear();
  for (;;) {
    auto v = sub.read_video();
    if (!v || !*v) break;
    video.push_back(std::move(*v));
  }
  while (auto a = sub.read_audio()) audio.push_back(std::move(a));
  std::size_t vi = 0, ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    const bool take_video = ai >= audio.size() || (vi < video.size() && video[vi]->dts <= audio[ai]->pts);
    auto r = take_video ? seg.push_video(video[vi++], done) : seg.push_audio(audio[ai++], done);
    if (!r) return r;
  }
  return {};
}

}  // namespace plugin_hls
