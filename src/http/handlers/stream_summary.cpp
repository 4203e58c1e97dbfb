/*
 * Builds the per-stream records for stream lists, either for the whole registry or for one path.
 * Both entry points skip streams without a publisher and leave the rest to `summarize`, which
 * reads the publisher and asks `video_summary` and `audio_summary` for the tracks. Building a
 * record is not a pure read: it refreshes each track's bitrate statistics, so frequent callers
 * shorten each other's measuring window.
 */
#include "http/handlers/stream_summary.hpp"

#include "codec/frame.hpp"
#include "core/core_adapter/shared_publisher.hpp"
#include "core/publisher_tracks/publisher.hpp"
#include "core/publisher_tracks/tracks.hpp"
#include "manager/stream/stream_manager.hpp"

namespace ostrivel::http {

namespace {

std::string video_name(codec::VideoCodec c) {
  switch (c) {
    case codec::VideoCodec::H264: return "H264";
    case codec::VideoCodec::H265: return "H265";
    case codec::VideoCodec::AV1: return "AV1";
    case codec::VideoCodec::VP9: return "VP9";
    case codec::VideoCodec::VP8: return "VP8";
    // A codec that is configured but not listed here gives "Unknown"; the lower-case "unknown"
    // below means that no codec configuration is there yet.
    default: return "Unknown";
  }
}

std::string audio_name(codec::AudioCodec c) {
  switch (c) {
    case codec::AudioCodec::AAC: return "AAC";
    case codec::AudioCodec::Opus: return "Opus";
    case codec::AudioCodec::PCMA: return "PCMA";
    case codec::AudioCodec::PCMU: return "PCMU";
    case codec::AudioCodec::G711: return "G711";
    case codec::AudioCodec::MP3: return "MP3";
    default: return "Unknown";
  }
}

std::optional<TrackSummary> video_summary(core::publisher_tracks::VideoTrack& t) {
  // The refresh has to come before the loads, or the record would carry the rates of the previous
  // window.
  t.update_bitrate();
  const auto bps = t.bps.load();
  const auto fps = t.fps.load();
  TrackSummary s;
  if (auto cfg = t.codec_config()) {
    s.codec = video_name(cfg->codec);
    s.bps = bps;
    s.width = cfg->width;
    s.height = cfg->height;
    s.fps = fps;
    return s;
  }
  // Without a codec configuration the track is reported only if some data has arrived. One that
  // has seen no bytes and no frames is left out entirely.
  if (bps == 0 && t.bytes_in.load() == 0 && t.frame_count.load() == 0) return std::nullopt;
  s.codec = "unknown";
  s.bps = bps;
  s.fps = fps;
  return s;
}

std::optional<TrackSummary> audio_summary(core::publisher_tracks::AudioTrack& t) {
  t.update_bitrate();
  const auto bps = t.bps.load();
  TrackSummary s;
  if (auto cfg = t.codec_config()) {
    s.codec = audio_name(cfg->codec);
    s.bps = bps;
    s.sample_rate = cfg->sample_rate;
    s.channels = cfg->channels;
    return s;
  }
  // Same rule as for video: a track with neither configuration nor traffic gives no record.
  if (bps == 0 && t.bytes_in.load() == 0 && t.frame_count.load() == 0) return std::nullopt;
  s.codec = "unknown";
  s.bps = bps;
  return s;
}

}  // namespace

namespace {

StreamSummary summarize(const manager::stream::Stream& stream) {
  // `stream.publisher` must not be null; both callers check it first. The handle is kept to the
  // end because the track references below are reached through it.
  auto pub = stream.publisher->read();
  StreamSummary s;
  s.path = stream.path;
  s.plugin_name = pub->plugin_name();
  s.type = pub->publisher_type();
  s.start_time = stream.created_wall;
  s.subscribers = static_cast<std::int32_t>(pub->subscriber_count());
  if (const auto& v = pub->video_track()) s.video_track = video_summary(*v);
  if (const auto& a = pub->audio_track()) s.audio_track = audio_summary(*a);
  return s;
}

}  // namespace

std::vector<StreamSummary> collect_stream_summaries(manager::stream::StreamManager& manager) {
  std::vector<StreamSummary> out;
  manager.for_each_stream([&](const manager::stream::SharedStream& stream) {
    if (!stream || !stream->publisher) return;
    out.push_back(summarize(*stream));
  });
  return out;
}

std::optional<StreamSummary> get_stream_summary(manager::stream::StreamManager& manager, const std::string& path) {
  auto stream = manager.find_stream(path);
  if (!stream || !stream->publisher) return std::nullopt;
  return summarize(*stream);
}

}  // namespace ostrivel::http
