#include "base/async/fault.hpp"
#include "flv/recording.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <limits>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/frame.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/services/record_stream.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
namespace codec = ostrivel::codec;
const ostrivel::Logger log{"plugin_flv::recorder"};
const ostrivel::Logger publish_log{"flv_publish"};

std::uint64_t millis(const codec::Duration& d) { return d.as_millis(); }

// How the frames of one stream go into the file.
struct Layout {
  bool has_video = true;
  std::uint8_t sound_format = kSoundFormatAac;
  bool stereo = true;
  // Sequence headers that the stream did not have yet when the recording started are written
  // before the first frame that needs them.
  bool video_seq_written = false;
  bool audio_seq_written = false;
};

struct Feeder {
  FlvRecorder& rec;
  Layout layout;
  ostrivel::sdk::SharedPublisherHandle handle;
  bool video_started = false;
  std::optional<std::uint64_t> base;  // the file's time 0, in stream milliseconds

  std::uint32_t rebase(std::uint64_t ms) const {
    const std::uint64_t v = ms - *base;
    return static_cast<std::uint32_t>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v);
  }

  Result<void, RecorderError> video(const std::shared_ptr<const codec::AVFrame>& f) {
    const bool key = f->is_keyframe();
    // A file begins with a keyframe, so that it plays from its first byte.
    if (!video_started && !key) return {};
    std::string_view body;
    if (!f->payload.any_cache_filled() && f->payload.format == codec::PayloadFormat::Raw) {
      body = f->data.view();
    } else if (const codec::Bytes* avcc = f->payload.to_avcc()) {
      body = avcc->view();
    } else {
      publish_log.warn("skip video frame: no AVCC path={} seq={}", rec.file_path(), f->sequence);
      return {};
    }
    if (body.empty()) return {};
    const std::uint64_t dts = millis(f->dts);
    if (!video_started) {
      video_started = true;
      if (!base || *base > dts) base = dts;
    }
    if (dts < *base) return {};
    const auto codec_id = flv_codec_for(f->video_config ? f->video_config->codec : f->payload.codec);
    if (!layout.video_seq_written && handle) {
      if (auto seq = handle->read()->video_seq_header()) {
        layout.video_seq_written = true;
        if (auto w = rec.write_video(rebase(dts), 0, true, true, strip_video_seq_prefix(seq->view()), codec_id); !w)
          return w;
      }
    }
    return rec.write_video(rebase(dts), static_cast<std::int32_t>(millis(f->cts) & 0x7FFFFF), key, false, body,
                           codec_id);
  }

  Result<void, RecorderError> audio(const std::shared_ptr<const codec::AVFrame>& f) {
    if (f->media_kind != codec::MediaKind::Audio || f->data.empty()) return {};
    if (layout.has_video && !video_started) return {};
    const std::uint64_t pts = millis(f->pts);
    if (!base) base = pts;
    if (pts < *base) return {};
    if (!layout.audio_seq_written && handle && layout.sound_format == kSoundFormatAac) {
      if (auto seq = handle->read()->audio_seq_header()) {
        layout.audio_seq_written = true;
        const std::string_view asc = strip_audio_seq_prefix(seq->view());
        layout.stereo = aac_config_channels(asc) != 1;
        if (auto w = rec.write_audio(rebase(pts), true, asc, layout.sound_format, layout.stereo); !w) return w;
      }
    }
    return rec.write_audio(rebase(pts), false, f->data.view(), layout.sound_format, layout.stereo);
  }
};

asio::awaitable<void> run_job(std::shared_ptr<RecordingJob> job, std::shared_ptr<FlvRecorder> rec,
                              std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub, Layout layout,
                              ostrivel::sdk::SharedPublisherHandle handle,
                              std::shared_ptr<ostrivel::sdk::StreamManager> streams,
                              std::shared_ptr<ostrivel::sdk::RecordingDb> db,
                              std::shared_ptr<ostrivel::sdk::WorkHandle> work,
                              std::shared_ptr<RecordingRegistry> registry) {
  const std::string path = job->stream_path;
  Feeder feed{*rec, layout, std::move(handle)};
  std::optional<RecorderError> failure;
  for (;;) {
    auto r = co_await ostrivel::async::first_of(job->cancel.cancelled(), sub->wait_for_data());
    if (r.index() == 0 || job->cancel.is_cancelled()) break;
    if (!std::get<1>(r)) {
      log.info("Recording of stream {} ends: the stream has ended", path);
      break;
    }
    for (;;) {
      auto v = sub->read_video();
      if (!v || !*v) break;
      if (auto w = feed.video(*v); !w) failure = w.error();
      if (failure) break;
    }
    while (!failure) {
      auto a = sub->read_audio();
      if (!a) break;
      if (auto w = feed.audio(a); !w) failure = w.error();
    }
    if (failure) {
      log.error("Recording of stream {} failed: {}", path, failure->text);
      break;
    }
  }
  auto result = rec->finish();
  streams->unsubscribe(path, *sub);
  sub.reset();
  if (job->task) {
    job->task->stop();
    if (work) work->remove_child(job->task->id());
  }
  if (result && failure) {
    // A recording that lost data is no normal recording: its file stays for inspection, but it
    // is not stored as one.
    log.error("Recording of stream {} ended by a write failure; {} is incomplete and not stored", path,
              result->file_path);
    std::lock_guard lock(job->mu);
    job->result = *result;
  } else if (result) {
    if (db) {
      const auto& res = *result;
      const std::string file_name = std::filesystem::path(res.file_path).filename().string();
      const auto size = res.file_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(res.file_size);
      auto row = ostrivel::sdk::RecordStream::make(res.app, res.stream, res.file_path,
                                                  file_name.empty() ? std::string("recording.flv") : file_name, size,
                                                  res.duration.as_secs_f64(), "flv", res.start_time, res.end_time);
      auto saved = co_await db->save_recording(std::move(row));
      if (saved) log.info("Saved FLV recording to database with id: {}", *saved);
      else log.warn("Failed to save FLV recording to database: {}", saved.error().to_string());
    }
    std::lock_guard lock(job->mu);
    job->result = *result;
  } else if (result.error().kind == RecorderError::Kind::Io) {
    log.error("Recording of stream {} could not be finished: {}", path, result.error().text);
  }
  registry->remove_if_same(path, job.get());
  log.info("Stopped recording for stream: {}", path);
  job->finished.cancel();
}

}  // namespace

std::uint8_t sound_format_for(codec::AudioCodec c) {
  switch (c) {
    case codec::AudioCodec::PCMA: return kSoundFormatG711A;
    case codec::AudioCodec::PCMU: return kSoundFormatG711U;
    case codec::AudioCodec::MP3: return kSoundFormatMp3;
    default: return kSoundFormatAac;
  }
}

FlvVideoCodec flv_codec_for(codec::VideoCodec c) {
  switch (c) {
    case codec::VideoCodec::H265: return FlvVideoCodec::Hevc;
    case codec::VideoCodec::AV1: return FlvVideoCodec::Av1;
    default: return FlvVideoCodec::Avc;
  }
}

std::string_view strip_video_seq_prefix(std::string_view v) {
  if (v.size() >= 5 && (static_cast<std::uint8_t>(v[0]) == 0x17 || static_cast<std::uint8_t>(v[0]) == 0x1C) && v[1] == 0)
    v.remove_prefix(5);
  return v;
}

std::string_view strip_audio_seq_prefix(std::string_view a) {
  if (a.size() >= 3) a.remove_prefix(2);
  return a;
}

std::vector<std::string> RecordingRegistry::paths() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(jobs_.size());
  for (const auto& [p, j] : jobs_) out.push_back(p);
  return out;
}

std::shared_ptr<RecordingJob> RecordingRegistry::find(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(path);
  return it == jobs_.end() ? nullptr : it->second;
}

std::shared_ptr<RecordingJob> RecordingRegistry::take(const std::string& path) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(path);
  if (it == jobs_.end()) return nullptr;
  auto job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

void RecordingRegistry::remove_if_same(const std::string& path, const RecordingJob* job) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(path);
  if (it != jobs_.end() && it->second.get() == job) jobs_.erase(it);
}

Recordings::Recordings(std::shared_ptr<ostrivel::sdk::StreamManager> streams,
                       std::shared_ptr<ostrivel::sdk::RecordingDb> db, std::shared_ptr<ostrivel::sdk::WorkHandle> work,
                       FlvRecorderConfig config)
    : streams_(std::move(streams)), db_(std::move(db)), work_(std::move(work)), config_(std::move(config)) {}

asio::awaitable<RecordingStart> Recordings::start(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // Check, open and insert happen under one lock: two starts of one path give one recording.
  std::unique_lock lock(registry_->mu_);
  if (registry_->jobs_.count(path)) co_return RecordingStart{RecordingStart::Outcome::AlreadyRecording, {}};
  if (!streams_ || !streams_->has_stream(path)) co_return RecordingStart{RecordingStart::Outcome::StreamNotFound, {}};
  auto handle = streams_->get_publisher(path);
  if (!handle) co_return RecordingStart{RecordingStart::Outcome::StreamNotFound, {}};
  std::optional<codec::Bytes> vseq, aseq;
  std::optional<codec::AudioCodecConfig> acfg;
  codec::VideoCodec vcodec = codec::VideoCodec::H264;
  {
    auto pub = handle->read();
    vseq = pub->video_seq_header();
    aseq = pub->audio_seq_header();
    acfg = pub->audio_config();
    if (auto t = pub->video_track())
      if (auto c = t->codec_config()) vcodec = c->codec;
  }
  if (vseq && !vseq->empty() && (*vseq)[0] == 0x1C) vcodec = codec::VideoCodec::H265;

  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "flv-record";
  opts.keyframe_wait = codec::Duration::from_secs(30);
  auto sub = streams_->subscribe(path, opts);
  if (!sub) co_return RecordingStart{RecordingStart::Outcome::Failed, "Subscribe failed: " + sub.error().to_string()};

  Layout layout;
  layout.has_video = vseq.has_value();
  const bool has_audio = aseq.has_value() || acfg.has_value();
  layout.sound_format = sound_format_for(acfg ? acfg->codec : codec::AudioCodec::AAC);
  auto rec = std::make_shared<FlvRecorder>(config_, path);
  // A stream that has told nothing about its tracks yet is announced with both.
  auto started = rec->start(has_audio || !layout.has_video, layout.has_video || !has_audio);
  if (started && vseq) {
    started = rec->write_video(0, 0, true, true, strip_video_seq_prefix(vseq->view()), flv_codec_for(vcodec));
    layout.video_seq_written = true;
  }
  if (started && aseq && layout.sound_format != kSoundFormatG711A && layout.sound_format != kSoundFormatG711U) {
    const std::string_view asc = strip_audio_seq_prefix(aseq->view());
    if (layout.sound_format == kSoundFormatAac) layout.stereo = aac_config_channels(asc) != 1;
    started = rec->write_audio(0, true, asc, layout.sound_format, layout.stereo);
    layout.audio_seq_written = true;
  }
  if (!started) {
    streams_->unsubscribe(path, **sub);
    if (rec->state() == RecorderState::Recording) (void)rec->finish();
    log.error("Failed to start recording of stream {}: {}", path, started.error().text);
    co_return RecordingStart{RecordingStart::Outcome::Failed, started.error().text};
  }

  auto job = std::make_shared<RecordingJob>();
  job->stream_path = path;
  job->file_path = rec->file_path();
  if (work_) {
    job->task = work_->create_child("FLVRecord:" + path);
    job->task->mark_started();
    // Stopping the plugin's task tree ends the recording too.
    job->cancel = job->task->cancellation_token().child();
  }
  registry_->jobs_[path] = job;
  asio::co_spawn(asio::make_strand(ex),
                 run_job(job, rec, std::move(*sub), layout, handle, streams_, db_, work_, registry_),
                 ostrivel::async::report_faults("FLVRecord:" + path));
  co_return RecordingStart{RecordingStart::Outcome::Started, {}};
}

asio::awaitable<std::optional<std::optional<RecordingResult>>> Recordings::stop(std::string path,
                                                                                 std::chrono::milliseconds wait) {
  auto job = registry_->take(path);
  if (!job) co_return std::nullopt;
  job->cancel.cancel();
  auto done = co_await ostrivel::async::with_timeout(job->finished.cancelled(), wait);
  if (!done) {
    log.warn("Timeout waiting for recording result for stream: {}", path);
    co_return std::optional<std::optional<RecordingResult>>(std::in_place, std::nullopt);
  }
  std::lock_guard lock(job->mu);
  co_return std::optional<std::optional<RecordingResult>>(std::in_place, job->result);
}

}  // namespace plugin_flv
