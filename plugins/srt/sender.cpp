#include "srt/sender.hpp"

#include <chrono>
#include <vector>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/elementary.hpp"
#include "codec/ts_mux.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_handle.hpp"
#include "srt/server.hpp"

namespace plugin_srt {
namespace {

namespace asio = boost::asio;
namespace ts = ostrivel::codec::ts;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::VideoCodec;
const ostrivel::Logger log{"plugin_srt::plugin"};
const ostrivel::Logger sender_log{"plugin_srt::sender"};

bool is_key(const ostrivel::codec::AVFrame& f, VideoCodec c) {
  if (f.frame_type == FrameType::IDR || f.frame_type == FrameType::I) return true;
  return c == VideoCodec::H265 ? f.contains_h265_irap() : f.contains_h264_idr();
}

// One player's muxing state.
struct Player {
  ts::TsMuxer mux{ts::TsMuxer::Preset::Srt};
  ostrivel::codec::AnnexBWriter annexb;
  std::shared_ptr<const ostrivel::codec::VideoCodecConfig> video_config;
  VideoCodec video_codec = VideoCodec::H264;
  AudioCodec audio_codec = AudioCodec::AAC;
  bool started = false;
  std::vector<std::uint8_t> out;

  void video(const ostrivel::sdk::FramePtr& f) {
    if (!mux.has_video()) return;
    if (f->video_config && f->video_config != video_config) {
      video_config = f->video_config;
      if (video_config->record)
        annexb.set_parameter_sets(ostrivel::codec::parameter_sets_from_record(video_codec, video_config->record->span()));
    }
    const bool key = is_key(*f, video_codec);
    if (!started && !key) return;
    started = true;
    const auto* units = f->payload.nal_units();
    if (!units || units->empty()) return;
    mux.append_psi_if_due(out, std::chrono::steady_clock::now());
    ts::PesInput in;
    in.time = {f->pts.as_millis(), f->dts.as_millis()};
    in.with_pcr = key;
    in.payload = annexb.access_unit(video_codec, *units, key);
    mux.append_pes(out, in);
  }

  void audio(const ostrivel::sdk::FramePtr& f) {
    if (!mux.has_audio() || f->data.empty()) return;
    if (mux.has_video() && !started) return;  // nothing plays before the first key frame
    std::array<std::uint8_t, 7> header{};
    std::span<const std::uint8_t> pieces[2];
    std::size_t count = 0;
    if (audio_codec == AudioCodec::AAC && !ostrivel::codec::has_adts_header(f->data.span())) {
      std::optional<ostrivel::codec::AacConfig> cfg;
      if (f->audio_config && f->audio_config->record) cfg = ostrivel::codec::parse_aac_config(f->audio_config->record->span());
      if (!cfg) return;
      header = ostrivel::codec::adts_header(*cfg, f->data.size());
      pieces[count++] = header;
    }
    pieces[count++] = f->data.span();
    mux.append_psi_if_due(out, std::chrono::steady_clock::now());
    ts::PesInput in;
    in.pid = ts::kAudioPid;
    in.stream_id = ts::kAudioStreamId;
    in.is_video = false;
    in.time = {f->pts.as_millis(), f->pts.as_millis()};
    in.payload = std::span<const std::span<const std::uint8_t>>(pieces, count);
    mux.append_pes(out, in);
  }
};

}  // namespace

asio::awaitable<void> run_srt_player(std::shared_ptr<SrtServer> server, int sock, std::string path,
                                     ostrivel::async::CancellationToken cancel,
                                     std::shared_ptr<ostrivel::sdk::StreamManager> manager) {
  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "srt";
  opts.buffer_time = Duration::from_secs(2);
  opts.keyframe_wait = Duration::from_secs(30);
  auto op = manager->subscribe_async(path, std::move(opts));
  auto sub = co_await std::move(op);
  if (!sub) {
    log.error("Failed to subscribe to {}: {}", path, sub.error().to_string());
    server->release(sock);
    co_return;
  }
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber = *sub;
  Player p;
  // The streams are those the publisher has now; a track configured later joins the next session.
  if (auto pub = manager->get_publisher(path)) {
    auto r = pub->read();
    if (auto v = r->video_track(); v && v->codec_config()) {
      p.video_codec = v->codec_config()->codec;
      if (p.video_codec == VideoCodec::H264 || p.video_codec == VideoCodec::H265) {
        p.mux.set_video_codec(p.video_codec);
        sender_log.debug("SRT sender: video codec {}", ostrivel::codec::to_string(p.video_codec));
      }
    }
    if (auto a = r->audio_track(); a && a->codec_config()) {
      p.audio_codec = a->codec_config()->codec;
      if (p.audio_codec == AudioCodec::AAC || p.audio_codec == AudioCodec::PCMA || p.audio_codec == AudioCodec::PCMU) {
        p.mux.set_audio_codec(p.audio_codec);
        sender_log.debug("SRT sender: audio codec {}", ostrivel::codec::to_string(p.audio_codec));
      }
    }
  }
  p.mux.append_psi_if_due(p.out, std::chrono::steady_clock::now());
  bool ok = server->send(sock, p.out.data(), p.out.size());
  if (!ok) log.error("Failed to send PSI: {}", path);
  bool ended_cleanly = ok;
  while (ok) {
    auto wait = ostrivel::async::first_of(cancel.cancelled(), subscriber->wait_for_data());
    auto w = co_await std::move(wait);
    if (w.index() == 0 || cancel.is_cancelled()) {
      log.debug("SRT subscribe cancelled: {}", path);
      break;
    }
    if (!std::get<1>(w)) break;  // the stream is gone
    for (;;) {
      auto v = subscriber->read_video();
      if (!v || !*v) break;
      p.out.clear();
      p.video(*v);
      if (!p.out.empty() && !server->send(sock, p.out.data(), p.out.size())) {
        log.error("Failed to send video frame: {}", path);
        ok = ended_cleanly = false;
        break;
      }
    }
    while (ok) {
      auto a = subscriber->read_audio();
      if (!a) break;
      p.out.clear();
      p.audio(a);
      if (!p.out.empty() && !server->send(sock, p.out.data(), p.out.size())) {
        log.error("Failed to send audio frame: {}", path);
        ok = ended_cleanly = false;
      }
    }
    if (subscriber->is_closed()) break;
  }
  manager->unsubscribe(path, *subscriber);
  if (ended_cleanly) log.info("SRT subscribe ended: {}", path);
  server->release(sock);
}

}  // namespace plugin_srt
