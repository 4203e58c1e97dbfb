#include "flv/ws_tags.hpp"

#include "base/log.hpp"
#include "flv/recording.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_flv {
namespace {

namespace codec = ostrivel::codec;
using namespace ostrivel::codec::flv;
const ostrivel::Logger publish_log{"flv_publish"};

}  // namespace

std::optional<std::string_view> video_tag_body(const codec::AVFrame& f, const std::string& path,
                                               ostrivel::RepeatLog& repeats) {
  std::string_view body;
  if (!f.payload.any_cache_filled() && f.payload.format == codec::PayloadFormat::Raw) {
    body = f.data.view();
  } else if (const codec::Bytes* avcc = f.payload.to_avcc()) {
    body = avcc->view();
  } else {
    repeats.warn(publish_log, "skip video frame: no AVCC path={} seq={} vft={}", path, f.sequence,
                 codec::to_string(f.frame_type));
    return std::nullopt;
  }
  if (body.size() > kMaxTagPayload) {
    repeats.warn(publish_log, "skip video frame: {} bytes do not fit an FLV tag path={} seq={}", body.size(), path,
                 f.sequence);
    return std::nullopt;
  }
  // Nothing to play (an AVC end of sequence, which ffmpeg ends every stream with): skipped, and
  // nothing is wrong.
  if (body.empty()) return std::nullopt;
  return body;
}

SequenceHeaders current_sequence_headers(ostrivel::sdk::StreamManager& streams, const std::string& path,
                                         Labels& labels, codec::VideoCodec& vcodec) {
  SequenceHeaders out;
  if (auto handle = streams.get_publisher(path)) {
    auto pub = handle->read();
    out.video = pub->video_seq_header();
    out.audio = pub->audio_seq_header();
    if (auto cfg = pub->audio_config()) labels.sound_format = sound_format_for(cfg->codec);
    if (auto t = pub->video_track())
      if (auto c = t->codec_config()) vcodec = c->codec;
  }
  if (out.video && !out.video->empty() && (*out.video)[0] == 0x1C) vcodec = codec::VideoCodec::H265;
  return out;
}

}  // namespace plugin_flv
