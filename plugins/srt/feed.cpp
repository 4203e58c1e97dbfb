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

constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;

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
  std::vector<std::uint8_t> video(const ostrivel::sdk::FramePtr& f, bool& join) {
    std::vector<std::uint8_t> out;
    if (f->video_config) declare_video(f->video_config->codec);
    if (!video_declared) return out;
    if (f->video_config && f->video_config != video_config) {
      video_config = f->video_config;
      if (video_config->record)
        annexb.set_parameter_sets(ostrivel::codec::parameter_sets_from_record(video_codec, video_config->record->span()));
    }
    const bool key = is_key(*f, video_codec);
    if (!started && !key) return out;
    started = true;
    const auto* units = f->payload.nal_units();
    if (!units || units->empty()) return out;
    if (key) mux.append_psi(out);
    else mux.append_psi_if_due(out, Clock::now());
    join = key;
    ts::PesInput in;
    in.time = {f->pts.as_millis(), f->dts.as_millis()};
    in.with_pcr = key;
    in.payload = annexb.access_unit(video_codec, *units, key);
    mux.append_pes(out, in);
    return out;
  }

  std::vector<std::uint8_t> audio(const ostrivel::sdk::FramePtr& f, bool& join) {
    std::vector<std::uint8_t> out;
    if (f->audio_config) declare_audio(f->audio_config->codec);
    if (!audio_declared || f->data.empty()) return out;
    if (video_declared && !started) return out;  // nothing plays before the first key frame
    std::array<std::uint8_t, 7> header{};
    std::span<const std::uint8_t> pieces[2];
    std::size_t count = 0;
    if (audio_codec == AudioCodec::AAC && !ostrivel::codec::has_adts_header(f->data.span())) {
      std::optional<ostrivel::codec::AacConfig> cfg;
      if (f->audio_config && f->audio_config->record) cfg = ostrivel::codec::parse_aac_config(f->audio_config->record->span());
      if (!cfg) return out;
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
    return out;
  }
};

}  // namespace

bool SrtFeed::attach(const std::shared_ptr<ostrivel::async::Notify>& wake) {
  std::lock_guard lk(mu_);
  if (ended_) return false;
  players_.push_back(wake);
  return true;
}

void SrtFeed::detach(const std::shared_ptr<ostrivel::async::Notify>& wake) {
  std::lock_guard lk(mu_);
  players_.erase(std::remove(players_.begin(), players_.end(), wake), players_.end());
}

bool SrtFeed::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool SrtFeed::take(Cursor& c, std::vector<ostrivel::codec::Bytes>& out) {
  std::lock_guard lk(mu_);
  if (!c.joined || chunks_.empty() || c.next < chunks_.front().seq) {
    // Join (or join again after falling behind) at the newest point a decoder can start from.
    if (join_points_.empty()) return !ended_;
    c.next = join_points_.back();
    c.joined = true;
  }
  if (!chunks_.empty()) {
    const std::uint64_t first = chunks_.front().seq;
    for (std::size_t i = c.next - first; i < chunks_.size(); ++i) out.push_back(chunks_[i].data);
    c.next = next_seq_;
  }
  return !(ended_ && out.empty());
}

void SrtFeed::push(std::vector<std::uint8_t>&& bytes, bool join_point) {
  std::vector<std::shared_ptr<ostrivel::async::Notify>> wake;
  {
    std::lock_guard lk(mu_);
    const std::uint64_t seq = next_seq_++;
    kept_bytes_ += bytes.size();
    chunks_.push_back({seq, ostrivel::codec::Bytes(std::move(bytes)), join_point});
    if (join_point) {
      join_points_.push_back(seq);
      if (join_points_.size() > 2) join_points_.erase(join_points_.begin());
    }
    // Keep from the older of the last two join points; a stream without any is bounded by size.
    const std::uint64_t keep_from = join_points_.empty() ? 0 : join_points_.front();
    while (!chunks_.empty() &&
           (chunks_.front().seq < keep_from || (kept_bytes_ > kMaxKeptBytes && chunks_.size() > 1))) {
      kept_bytes_ -= chunks_.front().data.size();
      chunks_.pop_front();
    }
    while (!join_points_.empty() && !chunks_.empty() && join_points_.front() < chunks_.front().seq)
      join_points_.erase(join_points_.begin());
    wake = players_;
  }
  for (auto& w : wake) w->notify_one();
}

void SrtFeed::finish() {
  std::vector<std::shared_ptr<ostrivel::async::Notify>> wake;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    wake = players_;
  }
  for (auto& w : wake) w->notify_one();
}

asio::awaitable<void> SrtFeed::run(ostrivel::async::CancellationToken cancel) {
  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "srt";
  opts.buffer_time = Duration::from_secs(2);
  opts.keyframe_wait = Duration::from_secs(30);
  auto op = manager_->subscribe_async(path_, std::move(opts));
  auto sub = co_await std::move(op);
  if (!sub) {
    error_ = sub.error().to_string();
    finish();
    co_return;
  }
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber = *sub;
  Mux m;
  m.learn(*manager_, path_);
  for (;;) {
    auto wait = ostrivel::async::first_of(cancel.cancelled(), subscriber->wait_for_data());
    auto w = co_await std::move(wait);
    if (w.index() == 0 || cancel.is_cancelled() || !std::get<1>(w)) break;
    for (;;) {
      auto v = subscriber->read_video();
      if (!v || !*v) break;
      if (!m.video_declared || (!m.audio_declared && (*v)->is_keyframe())) m.learn(*manager_, path_);
      bool join = false;
      auto bytes = m.video(*v, join);
      if (!bytes.empty()) push(std::move(bytes), join);
    }
    while (auto a = subscriber->read_audio()) {
      if (!m.audio_declared && !a->audio_config) m.learn(*manager_, path_);
      bool join = false;
      auto bytes = m.audio(a, join);
      if (!bytes.empty()) push(std::move(bytes), join);
    }
    if (subscriber->is_closed()) break;
    {
      std::lock_guard lk(mu_);
      if (players_.empty()) {
        ended_ = true;  // the last player left: nobody may attach to this feed any more
        break;
      }
    }
  }
  manager_->unsubscribe(path_, *subscriber);
  finish();
}

}  // namespace plugin_srt
