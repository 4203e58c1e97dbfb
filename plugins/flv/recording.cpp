/*
 * Records live streams to FLV files. Recordings::start subscribes to a stream, opens the file,
 * enters a job in the registry and spawns run_job, which spawns feed_job. feed_job turns frames
 * into recorder commands through Feeder, while run_job waits for the recorder to end, stops the
 * feeder, stores the result and then fires the job's finished token. Recordings::stop takes the
 * job out of the registry, cancels it and waits for that token. The registry has its own lock, and
 * job->mu guards the command sender and the result.
 */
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
#include "fanout/config_follow.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/plugin/stopping.hpp"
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
  // When set, audio waits for the first key frame, so that both tracks begin together.
  bool has_video = true;
  std::uint8_t sound_format = kSoundFormatAac;
  bool stereo = true;
  // Sequence headers that the stream did not have yet when the recording started are written
  // before the first frame that needs them.
  bool video_seq_written = false;
  bool audio_seq_written = false;
};

// Copies the sender under the lock, because run_job replaces it with an empty one at the end.
// try_send on the empty one gives false, so a late pause or resume fails cleanly.
RecorderSender job_sender(RecordingJob& job) {
  std::lock_guard lock(job.mu);
  return job.commands;
}

// The part of a stored buffer that `part` (a view into it) covers, sharing its allocation.
codec::Bytes part_of(const codec::Bytes& whole, std::string_view part) {
  // Holds for a view that points into whole and for no other: the offset is a pointer difference.
  // With a 5-byte prefix stripped from 45 bytes, this gives slice(5, 45).
  const auto from = static_cast<std::size_t>(part.data() - whole.view().data());
  return whole.slice(from, from + part.size());
}

namespace cmd = recorder_command;

// Turns the frames of the subscription into recorder commands.
struct Feeder {
  std::string path;
  Layout layout;
  ostrivel::sdk::SharedPublisherHandle handle;
  bool video_started = false;
  std::optional<std::uint64_t> base;  // the file's time 0, in stream milliseconds
  // A publisher that takes over with another size or profile goes on in the same file: its
  // sequence header is written before its first key frame (audio: frame), or the file plays the
  // new frames under the old parameters.
  ostrivel::fanout::ConfigFollow video_follow, audio_follow;

  template <class Config>
  static std::string_view record_of(const Config& c) {
    return c && c->record ? c->record->view() : std::string_view{};
  }

  // Needs ms to be at least *base, which both callers check first; a smaller value would wrap
  // round and end up at the maximum. With base 5000, 5040 becomes 40. Times beyond 32 bits stay at
  // the largest value.
  std::uint32_t rebase(std::uint64_t ms) const {
    const std::uint64_t v = ms - *base;
    return static_cast<std::uint32_t>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v);
  }

  // Appends up to two commands to out: a sequence header when one is due, then the frame with the
  // same timestamp.
  void video(const std::shared_ptr<const codec::AVFrame>& f, std::vector<RecorderCommand>& out) {
    const bool key = f->is_keyframe();
    // A file begins with a keyframe, so that it plays from its first byte.
    if (!video_started && !key) return;
    codec::Bytes body;
    if (!f->payload.any_cache_filled() && f->payload.format == codec::PayloadFormat::Raw) {
      // A raw frame without cached conversions is used as it stands; anything else goes through
      // to_avcc, and a frame that has no such form is skipped.
      body = f->data;
    } else if (const codec::Bytes* avcc = f->payload.to_avcc()) {
      body = *avcc;
    } else {
      publish_log.warn("skip video frame: no AVCC path={} seq={}", path, f->sequence);
      return;
    }
    if (body.empty()) return;
    const std::uint64_t dts = millis(f->dts);
    if (!video_started) {
      // Reached when there is data to write, so a first key frame that could not be converted does
      // not count as the start of the video.
      video_started = true;
      // Audio may have set the base already if the stream showed no video at the start. The base
      // then moves down to an earlier key frame, which the check below would otherwise drop.
      if (!base || *base > dts) base = dts;
    }
    if (dts < *base) return;
    const auto codec_id = flv_codec_for(f->video_config ? f->video_config->codec : f->payload.codec);
    const auto step = video_follow.next(f->video_config, record_of(f->video_config), key);
    if (step == ostrivel::fanout::ConfigFollow::Step::Skip) return;
    if ((!layout.video_seq_written || step == ostrivel::fanout::ConfigFollow::Step::HeadersFirst) && handle) {
      // If the publisher has no header yet, video_seq_written stays false and the next frame asks
      // again. The current frame is sent either way.
      if (auto seq = handle->read()->video_seq_header()) {
        layout.video_seq_written = true;
        // Tells the follower that the headers are out. The next() call after it is made for its
        // effect on the follower, and its answer is not used.
        video_follow.headers_sent();
        (void)video_follow.next(f->video_config, record_of(f->video_config), key);
        out.push_back(cmd::Video{rebase(dts), 0, true, true, part_of(*seq, strip_video_seq_prefix(seq->view())),
                                 codec_id});
      }
    }
    out.push_back(
        cmd::Video{rebase(dts), static_cast<std::int32_t>(millis(f->cts) & 0x7FFFFF), key, false, body, codec_id});
  }

  // The audio side of video(): it may set the base itself when there is no video to wait for, and
  // it drops frames from before the base.
  void audio(const std::shared_ptr<const codec::AVFrame>& f, std::vector<RecorderCommand>& out) {
    if (f->media_kind != codec::MediaKind::Audio || f->data.empty()) return;
    if (layout.has_video && !video_started) return;
    const std::uint64_t pts = millis(f->pts);
    if (!base) base = pts;
    if (pts < *base) return;
    auto step = ostrivel::fanout::ConfigFollow::Step::Send;
    // Configuration changes are followed for AAC alone; the other formats keep Step::Send and get
    // no sequence header here. Each audio frame is passed as a possible switching point.
    if (layout.sound_format == kSoundFormatAac) step = audio_follow.next(f->audio_config, record_of(f->audio_config), true);
    if ((!layout.audio_seq_written || step == ostrivel::fanout::ConfigFollow::Step::HeadersFirst) && handle &&
        layout.sound_format == kSoundFormatAac) {
      if (auto seq = handle->read()->audio_seq_header()) {
        layout.audio_seq_written = true;
        audio_follow.headers_sent();
        (void)audio_follow.next(f->audio_config, record_of(f->audio_config), true);
        const std::string_view asc = strip_audio_seq_prefix(seq->view());
        // The tag has one bit for mono or stereo, so anything other than one channel is marked as
        // stereo.
        layout.stereo = aac_config_channels(asc) != 1;
        out.push_back(cmd::Audio{rebase(pts), true, part_of(*seq, asc), layout.sound_format, layout.stereo});
      }
    }
    out.push_back(cmd::Audio{rebase(pts), false, f->data, layout.sound_format, layout.stereo});
  }
};

// Follows the stream and hands every frame to the recorder's task; at the stream's end it sends
// Stop. Ends when `stop` fires or the recorder no longer takes commands.
asio::awaitable<void> feed_job(std::string path, RecorderSender sender,
                               std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub, Layout layout,
                               ostrivel::sdk::SharedPublisherHandle handle, ostrivel::async::CancellationToken stop,
                               ostrivel::async::CancellationToken done) {
  // Fires on every way out of the coroutine. run_job waits for this token before it takes the
  // subscription down.
  struct Done {
    ostrivel::async::CancellationToken t;
    ~Done() { t.cancel(); }
  } mark_done{done};
  Feeder feed{path, layout, std::move(handle)};
  std::vector<RecorderCommand> out;
  for (;;) {
    auto stopped = stop.cancelled();
    auto data = sub->wait_for_data();
    auto either = ostrivel::async::first_of(std::move(stopped), std::move(data));
    auto r = co_await std::move(either);
    // Stop wins even if data arrived at the same time; frames not yet read are left behind.
    if (r.index() == 0 || stop.is_cancelled()) co_return;
    if (!std::get<1>(r)) {
      log.info("Recording of stream {} ends: the stream has ended", path);
      // Stop goes through the queue behind the frames sent earlier, so the recorder writes those
      // first. The answer does not matter, since a recorder that no longer reads has ended
      // already.
      auto last = sender.send(cmd::Stop{});
      (void)co_await std::move(last);
      co_return;
    }
    out.clear();
    // Video is drained before audio, so a first key frame in this batch already opens the way for
    // the audio read after it.
    for (;;) {
      auto v = sub->read_video();
      if (!v || !*v) break;
      feed.video(*v, out);
    }
    for (;;) {
      auto a = sub->read_audio();
      if (!a) break;
      feed.audio(a, out);
    }
    // send waits while the queue is full, so a slow disk holds the feeder back instead of letting
    // commands pile up without limit.
    for (auto& c : out) {
      auto op = sender.send(std::move(c));
      auto ok = co_await std::move(op);
      if (!ok) co_return;
    }
  }
}

// Removes the files of a recording that holds no media.
void discard_empty(RecordingResult& r) {
  std::error_code ec;
  // remove gives false without an error if the file was already gone; that is fine here, so the
  // warning needs ec as well.
  if (!r.file_path.empty() && !std::filesystem::remove(r.file_path, ec) && ec)
    log.warn("Cannot remove the empty recording {}: {}", r.file_path, ec.message());
  if (!r.index_path.empty()) std::filesystem::remove(r.index_path, ec);
  r.file_size = 0;
}

// Sees one recording through from the running recorder to the stored row. The order at the end
// matters: recorder done, feeder done, subscription released, result stored, registry cleared, and
// finished fired last, because stop reads the result as soon as it fires.
asio::awaitable<void> run_job(std::shared_ptr<RecordingJob> job, std::shared_ptr<FlvRecorder> rec,
                              std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub, Layout layout,
                              ostrivel::sdk::SharedPublisherHandle handle,
                              std::shared_ptr<ostrivel::sdk::StreamManager> streams,
                              std::shared_ptr<ostrivel::sdk::RecordingDb> db,
                              std::shared_ptr<ostrivel::sdk::WorkHandle> work,
                              std::shared_ptr<RecordingRegistry> registry) {
  const std::string path = job->stream_path;
  ostrivel::async::CancellationToken stop_feed, feed_done;
  const auto executor = co_await asio::this_coro::executor;
  // The feeder runs on the executor of this coroutine, which is the strand made in
  // Recordings::start. The two take turns at their awaits and do not run at the same time.
  asio::co_spawn(executor,
                 feed_job(path, job_sender(*job), sub, layout, std::move(handle), stop_feed, feed_done),
                 ostrivel::async::report_faults("FLVRecordFeed:" + path));
  auto running = rec->run();
  auto result = co_await std::move(running);
  // The recorder may have ended on its own, by cancellation or a failed write, while the feeder
  // still waits for data. It uses the subscription, so it has to be gone before unsubscribe.
  stop_feed.cancel();
  auto fed = feed_done.cancelled();
  co_await std::move(fed);
  {
    std::lock_guard lock(job->mu);
    job->commands = RecorderSender();
  }
  streams->unsubscribe(path, *sub);
  sub.reset();
  if (job->task) {
    job->task->stop();
    if (work) work->remove_child(job->task->id());
  }
  // A recording that failed is kept even without media, so that its error gets stored. This branch
  // is for clean ends alone.
  if (result && result->error.empty() && result->media_frames == 0) {
    // Stopped before its first frame: a file of headers alone plays nothing and would only look
    // like a recording in the lists.
    discard_empty(*result);
    log.info("FLV recording of {} received no media; no file kept and no row saved", path);
    std::lock_guard lock(job->mu);
    job->result = *result;
  } else if (result) {
    const auto& res = *result;
    if (!res.error.empty())
      log.error("Recording of stream {} ended by a write failure; {} is incomplete", path, res.file_path);
    if (db) {
      const std::string file_name = std::filesystem::path(res.file_path).filename().string();
      // The row has a signed size, so a value beyond its range is held at the maximum instead of
      // turning negative.
      const auto size = res.file_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(res.file_size);
      auto row = ostrivel::sdk::RecordStream::make(res.app, res.stream, res.file_path,
                                                  file_name.empty() ? std::string("recording.flv") : file_name, size,
                                                  res.duration.as_secs_f64(), "flv", res.start_time, res.end_time);
      // A recording that lost data is stored as what it is, not as a normal recording.
      if (!res.error.empty()) {
        row.status = ostrivel::sdk::RecordStream::kStatusFailed;
        row.error = res.error;
      }
      // A database failure is logged and changes nothing else: the file stays and the caller still
      // gets its result.
      auto saved = co_await db->save_recording(std::move(row));
      if (saved) log.info("Saved FLV recording to database with id: {}", *saved);
      else log.warn("Failed to save FLV recording to database: {}", saved.error().to_string());
    }
    // Locked after the await above. A std::mutex must not be held across a suspension, since the
    // coroutine could resume on another thread.
    std::lock_guard lock(job->mu);
    job->result = *result;
  } else if (result.error().kind == RecorderError::Kind::Io) {
    log.error("Recording of stream {} could not be finished: {}", path, result.error().text);
  }
  // stop has usually taken the job out already, and a new recording of the same path may have
  // moved in since. Comparing pointers keeps this from removing that newer job.
  registry->remove_if_same(path, job.get());
  log.info("Stopped recording for stream: {}", path);
  job->finished.cancel();
}

}  // namespace

// Formats without a case of their own are written as AAC, which is also what start assumes for a
// stream without an audio configuration.
std::uint8_t sound_format_for(codec::AudioCodec c) {
  switch (c) {
    case codec::AudioCodec::PCMA: return kSoundFormatG711A;
    case codec::AudioCodec::PCMU: return kSoundFormatG711U;
    case codec::AudioCodec::MP3: return kSoundFormatMp3;
    default: return kSoundFormatAac;
  }
}

// Any codec other than H.265 and AV1, an unknown one included, is written as H.264.
FlvVideoCodec flv_codec_for(codec::VideoCodec c) {
  switch (c) {
    case codec::VideoCodec::H265: return FlvVideoCodec::Hevc;
    case codec::VideoCodec::AV1: return FlvVideoCodec::Av1;
    default: return FlvVideoCodec::Avc;
  }
}

// Takes off the classic five-byte tag header if there is one: 17 is a key frame with codec id 7,
// 1C a key frame with id 12, and the 0 after it marks a sequence header. A bare H.264 record
// begins with 01 and passes unchanged.
std::string_view strip_video_seq_prefix(std::string_view v) {
  if (v.size() >= 5 && (static_cast<std::uint8_t>(v[0]) == 0x17 || static_cast<std::uint8_t>(v[0]) == 0x1C) && v[1] == 0)
    v.remove_prefix(5);
  return v;
}

// Expects the two-byte tag prefix, since it looks at the length and not at the content: AF 00 12
// 10 becomes 12 10. A bare config of two bytes passes unchanged.
std::string_view strip_audio_seq_prefix(std::string_view a) {
  if (a.size() >= 3) a.remove_prefix(2);
  return a;
}

// Returns a copy made under the lock, so callers can work through the paths while recordings come
// and go. A path in it may have ended by the time it is used.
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

// Finds and removes under one lock, so of two stops for the same path one gets the job and the
// other null.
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
  // Fetched before the lock is taken. From there to the end nothing may suspend, because a std
  // lock has to be released on the thread that took it.
  auto ex = co_await asio::this_coro::executor;
  // Check, open and insert happen under one lock: two starts of one path give one recording.
  std::unique_lock lock(registry_->mu_);
  // Under the lock the stop's sweep reads the table with: a start either comes before it and is
  // ended by it, or is refused (nothing would finish the file once the stop has begun).
  if (ostrivel::sdk::server_stopping()) co_return RecordingStart{RecordingStart::Outcome::Stopping, {}};
  if (registry_->jobs_.count(path)) co_return RecordingStart{RecordingStart::Outcome::AlreadyRecording, {}};
  if (!streams_ || !streams_->has_stream(path)) co_return RecordingStart{RecordingStart::Outcome::StreamNotFound, {}};
  auto handle = streams_->get_publisher(path);
  if (!handle) co_return RecordingStart{RecordingStart::Outcome::StreamNotFound, {}};
  std::optional<codec::Bytes> vseq, aseq;
  std::optional<codec::AudioCodecConfig> acfg;
  codec::VideoCodec vcodec = codec::VideoCodec::H264;
  {
    // Read in a block of its own, so that the access to the publisher is given up before subscribe
    // is called.
    auto pub = handle->read();
    vseq = pub->video_seq_header();
    aseq = pub->audio_seq_header();
    acfg = pub->audio_config();
    if (auto t = pub->video_track())
      if (auto c = t->codec_config()) vcodec = c->codec;
  }
  // The stored header can name the codec when the track does not: 1C marks the classic H.265 form,
  // which the FLV reader also stores for extended headers.
  if (vseq && !vseq->empty() && (*vseq)[0] == 0x1C) vcodec = codec::VideoCodec::H265;

  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "flv-record";
  opts.keyframe_wait = codec::Duration::from_secs(30);
  auto sub = streams_->subscribe(path, opts);
  if (!sub) co_return RecordingStart{RecordingStart::Outcome::Failed, "Subscribe failed: " + sub.error().to_string()};

  Layout layout;
  layout.has_video = vseq.has_value();
  // Together with has_video this sets the track flags of the file header: audio alone gives (true,
  // false), video alone (false, true), and both or neither (true, true).
  const bool has_audio = aseq.has_value() || acfg.has_value();
  layout.sound_format = sound_format_for(acfg ? acfg->codec : codec::AudioCodec::AAC);

  auto job = std::make_shared<RecordingJob>();
  job->stream_path = path;
  if (work_) {
    job->task = work_->create_child("FLVRecord:" + path);
    job->task->mark_started();
    // Stopping the plugin's task tree ends the recording too.
    job->cancel = job->task->cancellation_token().child();
  }
  auto [rec, sender] = FlvRecorder::create(config_, path, job->cancel);
  // The file is opened here, before the task runs, so that the answer can tell a start that
  // cannot record.
  // A stream that has told nothing about its tracks yet is announced with both.
  auto started = rec->start(has_audio || !layout.has_video, layout.has_video || !has_audio);
  // Calling the recorder directly is possible here because run_job has not been spawned. The
  // headers get time 0, which is also where the feeder's rebased timestamps begin.
  if (started && vseq) {
    started = rec->write_video(0, 0, true, true, strip_video_seq_prefix(vseq->view()), flv_codec_for(vcodec));
    layout.video_seq_written = true;
  }
  // G.711 has no decoder configuration, so there is no sequence header to write for it.
  if (started && aseq && layout.sound_format != kSoundFormatG711A && layout.sound_format != kSoundFormatG711U) {
    const std::string_view asc = strip_audio_seq_prefix(aseq->view());
    if (layout.sound_format == kSoundFormatAac) layout.stereo = aac_config_channels(asc) != 1;
    started = rec->write_audio(0, true, asc, layout.sound_format, layout.stereo);
    layout.audio_seq_written = true;
  }
  // Undoes the earlier steps by hand, as no task exists yet to do it. The file is open if a header
  // write was what failed, and finish then closes it.
  if (!started) {
    streams_->unsubscribe(path, **sub);
    if (rec->state() == RecorderState::Recording) (void)rec->finish();
    if (job->task) {
      job->task->stop();
      work_->remove_child(job->task->id());
    }
    log.error("Failed to start recording of stream {}: {}", path, started.error().text);
    co_return RecordingStart{RecordingStart::Outcome::Failed, started.error().text};
  }
  job->file_path = rec->file_path();
  {
    std::lock_guard job_lock(job->mu);
    job->commands = std::move(sender);
  }
  // Entered before the task is spawned, so that a recording which ends at once finds its own entry
  // to remove.
  registry_->jobs_[path] = job;
  // Each recording gets its own strand, shared by run_job and the feeder it spawns.
  asio::co_spawn(asio::make_strand(ex),
                 run_job(job, rec, std::move(*sub), layout, handle, streams_, db_, work_, registry_),
                 ostrivel::async::report_faults("FLVRecord:" + path));
  co_return RecordingStart{RecordingStart::Outcome::Started, {}};
}

// True means that the command was queued, not that the recorder has acted on it. An unknown path,
// an ended recorder or a full queue gives false.
bool Recordings::pause(const std::string& path) {
  auto job = registry_->find(path);
  return job && job_sender(*job).try_send(recorder_command::Pause{});
}

bool Recordings::resume(const std::string& path) {
  auto job = registry_->find(path);
  return job && job_sender(*job).try_send(recorder_command::Resume{});
}

// The two optionals tell three cases apart: an empty outer one means that no such recording
// exists, an empty inner one that the wait timed out, and otherwise the result is inside.
asio::awaitable<std::optional<std::optional<RecordingResult>>> Recordings::stop(std::string path,
                                                                                 std::chrono::milliseconds wait) {
  auto job = registry_->take(path);
  if (!job) co_return std::nullopt;
  // Ends the recorder's loop at its next command, and commands still in the queue are dropped.
  // run_job then finishes the file and the row on its own, even if the wait below runs out.
  job->cancel.cancel();
  // On a strand: a stop may come from the plugin's own stop on any runtime thread, and the two
  // branches of the wait must not complete on two threads together.
  auto done = co_await ostrivel::async::on_strand(ostrivel::async::with_timeout(job->finished.cancelled(), wait));
  if (!done) {
    log.warn("Timeout waiting for recording result for stream: {}", path);
    co_return std::optional<std::optional<RecordingResult>>(std::in_place, std::nullopt);
  }
  std::lock_guard lock(job->mu);
  co_return std::optional<std::optional<RecordingResult>>(std::in_place, job->result);
}

}  // namespace plugin_flv
