#include "srt/feed.hpp"

#include <algorithm>
#include <chrono>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/elementary.hpp"
#include "codec/ts_mux.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_handle.hpp"

namespace plugin_srt {
namespace {

namespace asio = boost::asio;
namespace ts = ostrivel::codec::ts;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::VideoCodec;
using Clock = std::chrono::steady_clock;
const ostrivel::Logger log{"plugin_srt::sender"};

bool is_key(const ostrivel::codec::AVFrame& f, VideoCodec c) {
  if (f.frame_type == FrameType::IDR || f.frame_type == FrameType::I) return true;
  return c == VideoCodec::H265 ? f.contains_h265_irap() : f.contains_h264_idr();
}

bool srt_video(VideoCodec c) { return c == VideoCodec::H264 || c == VideoCodec::H265; }
bool srt_audio(AudioCodec c) { return c == AudioCodec::AAC || c == AudioCodec::PCMA || c == AudioCodec::PCMU; }

// The muxing of one stream. The streams it declares are learnt from the frames' configuration (and
// the publisher's tracks) as they arrive, since a player may come before the publisher has told its
// codecs; a newly declared video stream restarts the output at its next key frame.
struct Mux {
  ts::TsMuxer mux{ts::TsMuxer::Preset::Srt};
  ostrivel::codec::AnnexBWriter annexb;
  std::shared_ptr<const ostrivel::codec::VideoCodecConfig> video_config;
  VideoCodec video_codec = VideoCodec::H264;
  AudioCodec audio_codec = AudioCodec::AAC;
  bool video_declared = false;
  bool audio_declared = false;
  bool started = false;
  Clock::time_point last_join{};

  void declare_video(VideoCodec c) {
    if (video_declared || !srt_video(c)) return;
    video_codec = c;
    video_declared = true;
    started = false;  // players start again at the next key frame, with the new PMT
    mux.set_video_codec(c);
    log.debug("SRT sender: video codec {}", ostrivel::codec::to_string(c));
  }
  void declare_audio(AudioCodec c) {
    if (audio_declared || !srt_audio(c)) return;
    audio_codec = c;
    audio_declared = true;
    mux.set_audio_codec(c);
    log.debug("SRT sender: audio codec {}", ostrivel::codec::to_string(c));
  }
  // The codecs the publisher knows now; cheap enough to ask until both are declared.
  void learn(ostrivel::sdk::StreamManager& manager, const std::string& path) {
    if (video_declared && audio_declared) return;
    auto pub = manager.get_publisher(path);
    if (!pub) return;
    auto r = pub->read();
    if (auto v = r->video_track(); v && v->codec_config()) declare_video(v->codec_config()->codec);
    if (auto a = r->audio_track(); a && a->codec_config()) declare_audio(a->codec_config()->codec);
  }

  // Bytes of one video frame; `join` tells whether a player may start here.
  void video(const ostrivel::sdk::FramePtr& f, bool& join, std::vector<std::uint8_t>& out) {
    if (f->video_config) declare_video(f->video_config->codec);
    if (!video_declared) return;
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
    if (key) mux.append_psi(out);
    else mux.append_psi_if_due(out, Clock::now());
    join = key;
    ts::PesInput in;
    in.time = {f->pts.as_millis(), f->dts.as_millis()};
    in.with_pcr = key;
    in.payload = annexb.access_unit(video_codec, *units, key);
    mux.append_pes(out, in);
  }

  void audio(const ostrivel::sdk::FramePtr& f, bool& join, std::vector<std::uint8_t>& out) {
    if (f->audio_config) declare_audio(f->audio_config->codec);
    if (!audio_declared || f->data.empty()) return;
    if (video_declared && !started) return;  // nothing plays before the first key frame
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
    const auto now = Clock::now();
    if (!video_declared && now - last_join >= std::chrono::seconds(1)) {
      // An audio-only stream: a join point every second.
      last_join = now;
      join = true;
      mux.append_psi(out);
    } else {
      mux.append_psi_if_due(out, now);
    }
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

asio::awaitable<void> SrtFeed::run(ostrivel::async::CancellationToken cancel) {
  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "srt";
  opts.buffer_time = Duration::from_secs(2);
  opts.keyframe_wait = Duration::from_secs(30);
  auto op = manager_->subscribe_async(path_, std::move(opts));
  auto sub = co_await std::move(op);
  if (!sub) {
    error_ = sub.error().to_string();
    fanout_.end();
    co_return;
  }
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber = *sub;
  Mux m;
  m.learn(*manager_, path_);
  std::vector<std::uint8_t> out;
  auto take = [&] {
    for (;;) {
      auto v = subscriber->read_video();
      if (!v || !*v) break;
      if (!m.video_declared || (!m.audio_declared && (*v)->is_keyframe())) m.learn(*manager_, path_);
      bool join = false;
      m.video(*v, join, out);
      fanout_.append(out, join);
      out.clear();
    }
    while (auto a = subscriber->read_audio()) {
      if (!m.audio_declared && !a->audio_config) m.learn(*manager_, path_);
      bool join = false;
      m.audio(a, join, out);
      fanout_.append(out, join);
      out.clear();
    }
  };
  // Under load (a hold window), the players are served a slice at a time, one slice each
  // window / kSlices, each with all there is: a player's messages wait at most the window. The
  // slices turn only while someone has not had the newest messages; then the feed waits for
  // frames again.
  std::uint64_t seen = fanout_.committed();
  std::uint32_t slice = 0;
  std::uint32_t owed = 0;  // slices still to serve the newest messages
  for (;;) {
    const auto window = SrtFanout::hold_window();
    if (window.count() > 0 && owed > 0) {
      auto nap = co_await ostrivel::async::with_timeout(cancel.cancelled(), window / kSlices);
      if (nap || cancel.is_cancelled()) break;
    } else if (const auto due = fanout_.tail_due()) {
      // Nothing owed but a partial message: wait for frames until settle() would let it go.
      auto wait = ostrivel::async::with_timeout(
          ostrivel::async::first_of(cancel.cancelled(), subscriber->wait_for_data()),
          std::max<Clock::duration>(*due - Clock::now(), Clock::duration::zero()));
      auto w = co_await std::move(wait);
      if (w && (w->index() == 0 || cancel.is_cancelled() || !std::get<1>(*w))) break;
    } else {
      auto wait = ostrivel::async::first_of(cancel.cancelled(), subscriber->wait_for_data());
      auto w = co_await std::move(wait);
      if (w.index() == 0 || cancel.is_cancelled() || !std::get<1>(w)) break;
    }
    take();
    fanout_.settle(Clock::now());
    if (fanout_.committed() != seen) {
      seen = fanout_.committed();
      owed = kSlices;
    }
    if (window.count() > 0) {
      fanout_.deliver(kSlices, slice);
      slice = (slice + 1) % kSlices;
      if (owed > 0) --owed;
    } else {
      fanout_.deliver();
      owed = 0;
    }
    if (subscriber->is_closed()) break;
    if (fanout_.end_if_unwatched()) break;  // the last player left: nobody may attach to this feed any more
  }
  fanout_.commit(true);
  fanout_.deliver();
  manager_->unsubscribe(path_, *subscriber);
  fanout_.end();
}

}  // namespace plugin_srt
