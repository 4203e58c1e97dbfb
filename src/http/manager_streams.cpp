#include "http/manager_streams.hpp"

#include "sdk/services/test_cases.hpp"

#include <nlohmann/json.hpp>

#include "codec/frame.hpp"
#include "core/buffer/ring_buffer.hpp"
#include "core/core_adapter/shared_publisher.hpp"
#include "core/publisher_tracks/publisher.hpp"
#include "http/stream_services.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_handle.hpp"

namespace ostrivel::http {

namespace {

using Manager = manager::stream::StreamManager;

std::uint32_t millis(const codec::Duration& d) {
  return static_cast<std::uint32_t>(d.secs * 1000 + d.nanos / 1'000'000);
}

sdk::Bytes to_sdk(const codec::Bytes& b) { return sdk::Bytes::copy_from(b.view()); }

MediaVideoCodec map_video(codec::VideoCodec c) { return static_cast<MediaVideoCodec>(static_cast<std::uint8_t>(c)); }
MediaAudioCodec map_audio(codec::AudioCodec c) { return static_cast<MediaAudioCodec>(static_cast<std::uint8_t>(c)); }

class ManagerFlvSubscription final : public FlvSubscription {
 public:
  ManagerFlvSubscription(std::shared_ptr<Manager> m, std::string path, std::shared_ptr<sdk::SubscriberHandle> sub)
      : manager_(std::move(m)), path_(std::move(path)), sub_(std::move(sub)) {}
  ~ManagerFlvSubscription() override { manager_->unsubscribe(path_, *sub_); }

  FlvSequenceHeaders sequence_headers() override {
    FlvSequenceHeaders out;
    auto handle = manager_->get_publisher(path_);
    if (!handle) return out;
    auto pub = handle->read();
    if (auto v = pub->video_seq_header()) out.video = to_sdk(*v);
    if (auto a = pub->audio_seq_header()) out.audio = to_sdk(*a);
    if (auto cfg = pub->audio_config()) out.audio_codec = map_audio(cfg->codec);
    if (auto track = pub->video_track()) {
      if (auto cfg = track->codec_config()) out.video_codec = map_video(cfg->codec);
      out.video_seen = out.video || out.video_codec || track->frame_count() > 0;
    }
    if (auto track = pub->audio_track())
      out.audio_seen = out.audio || out.audio_codec || track->frame_count() > 0;
    return out;
  }

  boost::asio::awaitable<bool> wait_for_data() override {
    auto sub = sub_;
    auto op = sub->wait_for_data();
    auto r = co_await std::move(op);
    co_return r.ok();
  }

  bool closed() const override { return sub_->is_closed(); }
  void resume_after(std::optional<std::uint64_t> video_seq, std::optional<std::uint64_t> audio_seq) override {
    sub_->resume_after(video_seq, audio_seq);
  }

  std::optional<FlvMediaFrame> next_video_frame() override {
    while (true) {
      auto r = sub_->read_video();
      if (!r || !*r) return std::nullopt;
      const sdk::FramePtr& f = *r;
      FlvMediaFrame out;
      out.video = true;
      // The frame looks through its units once for all its players.
      out.keyframe = static_cast<std::uint8_t>(f->frame_type) < 2 ||
                     (f->media_kind == codec::MediaKind::Video && f->is_keyframe());
      out.pts_ms = millis(f->pts);
      out.dts_ms = millis(f->dts);
      out.composition_ms = static_cast<std::int32_t>(millis(f->cts));
      out.video_codec = map_video(f->video_config ? f->video_config->codec : f->payload.codec);
      if (!f->payload.any_cache_filled() && f->payload.format == codec::PayloadFormat::Raw) {
        if (f->data.empty()) continue;
        out.body = f->data.view();
      } else {
        const codec::Bytes* avcc = f->payload.to_avcc();
        if (!avcc) continue;
        out.body = avcc->view();
      }
      out.sequence = f->sequence;
      if (f->video_config) {
        if (f->video_config->record) out.config_record = f->video_config->record->view();
        out.config = f->video_config;
      }
      out.keep = f;
      return out;
    }
  }

  std::optional<FlvMediaFrame> next_audio_frame() override {
    while (true) {
      sdk::FramePtr f = sub_->read_audio();
      if (!f) return std::nullopt;
      if (f->media_kind != codec::MediaKind::Audio || f->data.empty()) continue;
      FlvMediaFrame out;
      out.video = false;
      out.pts_ms = millis(f->pts);
      out.dts_ms = out.pts_ms;
      if (f->audio_config) {
        out.audio_codec = map_audio(f->audio_config->codec);
        out.audio_channels = f->audio_config->channels;
        if (f->audio_config->record) out.config_record = f->audio_config->record->view();
        out.config = f->audio_config;
      }
      out.body = f->data.view();
      out.sequence = f->sequence;
      out.keep = f;
      return out;
    }
  }

 private:
  std::shared_ptr<Manager> manager_;
  std::string path_;
  std::shared_ptr<sdk::SubscriberHandle> sub_;
};

class RingSource final : public TrackSnapshotSource {
 public:
  explicit RingSource(std::shared_ptr<core::buffer::RingBuffer> ring) : ring_(std::move(ring)) {}
  std::vector<TrackSnapshotEntry> snapshot() override {
    auto snap = ring_->snapshot();
    std::vector<TrackSnapshotEntry> out;
    out.reserve(snap.frames.size());
    for (auto& f : snap.frames) out.push_back({f.sequence, f.timestamp_ms, f.size, f.keyframe, std::move(f.write_time)});
    return out;
  }

 private:
  std::shared_ptr<core::buffer::RingBuffer> ring_;
};

class ManagerStreams final : public HttpStreamServices {
 public:
  explicit ManagerStreams(std::shared_ptr<Manager> m) : manager_(std::move(m)) {}

  bool has_stream(std::string_view path) override { return manager_->has_stream(std::string(path)); }
  // The test plugin's cases, when it installed its store.
  nlohmann::json list_test_cases(std::string_view query) override {
    auto source = sdk::test_case_source();
    return source ? source->list_json(query) : nlohmann::json::array();
  }
  std::optional<async::watch::Receiver<std::uint64_t>> subscribe_test_cases() override {
    auto source = sdk::test_case_source();
    if (!source) return std::nullopt;
    return source->subscribe();
  }
  std::int64_t stream_count() override { return static_cast<std::int64_t>(manager_->stream_count()); }

  boost::asio::awaitable<Result<void, std::string>> authenticate_play(std::string path,
                                                                      std::optional<std::string> query) override {
    std::optional<std::string_view> q;
    if (query) q = *query;
    auto r = manager_->check_stream_auth_sign("flv", path, q, false);
    if (!r) co_return Err{r.error().to_string()};
    co_return Result<void, std::string>{};
  }

  boost::asio::awaitable<Result<std::unique_ptr<FlvSubscription>, std::string>> subscribe_flv(
      std::string path) override {
    sdk::SubscribeOptions opts;
    opts.name = "http-flv";
    opts.buffer_time = codec::Duration::from_secs(2);
    opts.keyframe_wait = codec::Duration::from_secs(30);
    opts.video = true;
    opts.audio = true;
    opts.start_mode = 0;
    auto r = manager_->subscribe(path, opts);
    if (!r) co_return Err{r.error().to_string()};
    std::unique_ptr<FlvSubscription> sub =
        std::make_unique<ManagerFlvSubscription>(manager_, std::move(path), std::move(r).value());
    co_return sub;
  }

  Result<std::shared_ptr<TrackSnapshotSource>, TrackLookupError> track(std::string_view path, bool video) override {
    auto pub = manager_->find_publisher(std::string(path));
    if (!pub) return Err{TrackLookupError::StreamNotFound};
    std::shared_ptr<core::buffer::RingBuffer> ring;
    {
      auto p = pub->read();
      if (video) {
        if (const auto& t = p->video_track()) ring = t->ring();
      } else {
        if (const auto& t = p->audio_track()) ring = t->ring();
      }
    }
    if (!ring) return Err{TrackLookupError::TrackNotFound};
    return std::shared_ptr<TrackSnapshotSource>(std::make_shared<RingSource>(std::move(ring)));
  }

 private:
  std::shared_ptr<Manager> manager_;
};

}  // namespace

std::shared_ptr<HttpStreamServices> make_manager_stream_services(std::shared_ptr<Manager> manager) {
  return std::make_shared<ManagerStreams>(std::move(manager));
}

}  // namespace ostrivel::http
