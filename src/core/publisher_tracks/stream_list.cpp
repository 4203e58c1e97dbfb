/*
 * Turns a publisher's live state into one flat record: each track that exists yields a section of
 * its codec parameters and freshly sampled rates, and the stream-wide values are added after.
 */
#include "core/publisher_tracks/stream_list.hpp"

namespace ostrivel::core::publisher_tracks {

StreamListRecord collect_stream_record(const std::string& path, const Publisher& p,
                                       std::chrono::system_clock::time_point start_time) {
  StreamListRecord r;
  if (const auto& vt = p.video_track()) {
    VideoSection v;
    // Fetched once, so the codec, width and height below all come from the same configuration.
    auto cfg = vt->codec_config();
    vt->update_bitrate();
    v.bps = vt->bps.load(std::memory_order_relaxed);
    v.fps = vt->fps.load(std::memory_order_relaxed);
    v.gop = vt->gop.load(std::memory_order_relaxed);
    v.ready = vt->ready.load(std::memory_order_acquire);
    if (cfg) {
      v.codec = std::string(codec::to_string(cfg->codec));
      v.width = cfg->width;
      v.height = cfg->height;
    }
    r.video = std::move(v);
  }
  if (const auto& at = p.audio_track()) {
    AudioSection a;
    auto cfg = at->codec_config();
    // Must come before the loads below, which would otherwise read the figures of an earlier
    // sampling.
    at->update_bitrate();
    a.bps = at->bps.load(std::memory_order_relaxed);
    a.fps = at->fps.load(std::memory_order_relaxed);
    a.ready = at->ready.load(std::memory_order_acquire);
    // Without a configuration the section is still reported, with an empty codec and zero rate and
    // channels.
    if (cfg) {
      a.codec = std::string(codec::to_string(cfg->codec));
      a.sample_rate = cfg->sample_rate;
      a.channels = cfg->channels;
    }
    r.audio = std::move(a);
  }
  r.path = path;
  r.state = p.state();
  r.subscribers = static_cast<std::uint32_t>(p.subscriber_count());
  r.plugin_name = p.plugin_name();
  r.publisher_type = p.publisher_type();
  r.start_time = start_time;
  const auto bt = p.options().buffer_time;
  // Whole milliseconds, the rest cut off: 2 s and 500,900,000 ns give 2000 + 500 = 2500.
  r.buffer_time_ms = bt.secs * 1000 + bt.nanos / 1'000'000;
  return r;
}

}  // namespace ostrivel::core::publisher_tracks
