/*
 * Invites a device to send a recorded range and writes the media it returns into an MP4 file. The
 * session pushes samples into a QueueSink, and the coroutine fetch_recording drains that sink
 * about every 40 ms into a Recorder, which opens the file once it knows its tracks. The sink's
 * queue is the state shared with the pushing side, so a mutex guards it, while the Recorder
 * belongs to the coroutine alone. The loop ends on the end of the range, a vanished session or a
 * pause in media; finish() must then run to close the file and learn its size.
 */
#include "download/fetch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>
#include <variant>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "mp4/writer.hpp"
#include "sip/server.hpp"

namespace plugin_gb28181 {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::Result;
using Clock = std::chrono::steady_clock;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::download"};
// Paces both the wait for an answer and the media loop, so a cancel is noticed about 40 ms late,
// plus the time a batch takes to write.
constexpr auto kPoll = std::chrono::milliseconds(40);

// Suspends the coroutine without blocking its thread; the timer lives in the coroutine frame until
// the wait is over.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

using Sample = std::variant<sip::SinkVideo, sip::SinkAudio>;

// Takes the session's samples on its network loop and hands them to the writing side.
class QueueSink final : public sip::MediaSink {
 public:
  static constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;
  void video(sip::SinkVideo v) override { push(v.avcc.size(), Sample(std::move(v))); }
  void audio(sip::SinkAudio a) override { push(a.raw.size(), Sample(std::move(a))); }
  // Swaps the whole queue out under the lock, so the slow file writes happen without holding up
  // push(). The byte count must go to zero in the same step.
  std::deque<Sample> take() {
    std::lock_guard lock(mu_);
    bytes_ = 0;
    return std::exchange(queue_, {});
  }
  std::uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void push(std::size_t n, Sample s) {
    std::lock_guard lock(mu_);
    // A writer that falls this far behind loses samples rather than the process its memory.
    if (bytes_ + n > kMaxBytes) {
      ++dropped_;
      return;
    }
    bytes_ += n;
    queue_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::deque<Sample> queue_;
  // Payload bytes of what is in queue_ now; the two change together under mu_.
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

std::vector<std::uint8_t> to_vec(const ostrivel::codec::Bytes& b) { return {b.data(), b.data() + b.size()}; }

// The media of one answered session, written as it comes: H.264/H.265 with AAC when the device
// sends it (waited for up to a second of video before the file starts without audio).
class Recorder {
 public:
  static constexpr std::int64_t kAudioWaitUs = 1'000'000;
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  // Closes a file left open by an early return, such as a cancel or a write error. The result is
  // dropped because a destructor has no one to tell.
  ~Recorder() {
    if (writer_) (void)writer_->finish();
  }

  // Before the file is open, samples are held while the tracks are worked out; afterwards they go
  // straight to put(). Success can also mean that the sample was skipped.
  Result<void, Gb28181Error> take(Sample s) {
    if (writer_) return put(s);
    if (auto* v = std::get_if<sip::SinkVideo>(&s)) {
      if (!video_) {
        // A file must start decodable: at a keyframe whose parameter sets are known.
        if (!v->key || v->record.size() == 0) return {};
        if (v->codec != ostrivel::codec::VideoCodec::H264 && v->codec != ostrivel::codec::VideoCodec::H265) return {};
        plugin_mp4::VideoTrack t;
        t.codec = v->codec;
        t.record = to_vec(v->record);
        std::tie(t.width, t.height) = plugin_mp4::video_size_from_record(t.codec, t.record);
        video_ = std::move(t);
        // The first keyframe is time zero of the file, and put() and offset_ms() subtract this
        // base.
        base_us_ = static_cast<std::int64_t>(v->dts.as_micros());
      }
      newest_us_ = std::max(newest_us_, static_cast<std::int64_t>(v->dts.as_micros()));
    } else {
      auto& a = std::get<sip::SinkAudio>(s);
      // Runs even before the first keyframe, so early audio can supply the track although the
      // sample itself is then discarded.
      if (!audio_ && a.config.size() >= 2) audio_ = plugin_mp4::aac_track_from_config(to_vec(a.config));
    }
    if (!video_) return {};
    held_.push_back(std::move(s));
    if (held_.size() > 2000) held_.pop_front();
    // With audio known the file opens at once. Without it, a base of 5,000,000 and a newest time
    // of 5,960,000 keep waiting, and 6,000,000 opens a file with no audio track.
    if (!audio_ && newest_us_ - base_us_ < kAudioWaitUs) return {};
    return open_writer();
  }

  // Must be true before offset_ms() means anything, since the base is unset until then.
  bool started() const { return video_.has_value(); }
  // Media time of a video sample from the start of the file.
  std::uint64_t offset_ms(const Sample& s) const {
    auto* v = std::get_if<sip::SinkVideo>(&s);
    if (!v) return 0;
    // Rounds down to whole milliseconds: 9,999,999 us gives 9999, still inside a 10 s range, and
    // 10,000,000 us gives 10000, which ends it.
    auto d = static_cast<std::int64_t>(v->dts.as_micros()) - base_us_;
    return d > 0 ? static_cast<std::uint64_t>(d / 1000) : 0;
  }
  // The range is complete: media time counts as its end from now on.
  void reach_end() { ended_ = true; }
  std::uint64_t bytes() const { return bytes_; }
  // The frame that crosses the end is not written, so written time alone may stay short of the
  // range; the maximum value makes the caller's end test pass regardless.
  std::uint64_t media_ms() const {
    if (ended_) return UINT64_MAX;
    return written_ms();
  }
  std::uint64_t written_ms() const { return last_dts_ > 0 ? static_cast<std::uint64_t>(last_dts_ / 1000) : 0; }

  Result<std::uint64_t, Gb28181Error> finish() {
    if (!writer_) {
      if (!video_) return Err(Gb28181Error::sip("no media received from the device"));
      // Less video came than the audio wait: the file holds what there is.
      auto r = open_writer();
      if (!r) return Err(r.error());
    }
    auto r = writer_->finish();
    // Released before the error check, so the destructor cannot finish the same file twice.
    writer_.reset();
    if (!r) return Err(Gb28181Error::io_text(r.error()));
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    if (ec) return Err(Gb28181Error::io(ec));
    return size;
  }

 private:
  Result<void, Gb28181Error> open_writer() {
    // An existing file at this path is emptied.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Err(Gb28181Error::io(std::error_code(errno, std::generic_category())));
    auto w = plugin_mp4::Mp4Writer::open(fd, plugin_mp4::WriterOptions{}, video_, audio_);
    if (!w) return Err(Gb28181Error::io_text(w.error()));
    // Must be set before the held samples are replayed, because put() writes through it. The
    // tracks are now fixed: audio that first shows up later is skipped.
    writer_ = std::move(*w);
    auto held = std::exchange(held_, {});
    for (auto& h : held) {
      auto r = put(h);
      if (!r) return r;
    }
    return {};
  }

  Result<void, Gb28181Error> put(const Sample& s) {
    if (auto* v = std::get_if<sip::SinkVideo>(&s)) {
      if (v->avcc.size() == 0) return {};
      std::int64_t dts = static_cast<std::int64_t>(v->dts.as_micros()) - base_us_;
      std::int64_t pts = static_cast<std::int64_t>(v->pts.as_micros()) - base_us_;
      if (dts < 0) return {};
      // With the last time at 80,000, a sample with dts 79,000 and pts 75,000 is written with both
      // at 80,000.
      if (dts < last_dts_) dts = last_dts_;  // the writer needs rising decode times
      if (pts < dts) pts = dts;
      last_dts_ = dts;
      auto r = writer_->write(ostrivel::codec::MediaKind::Video, v->avcc.data(), v->avcc.size(), {dts, pts}, v->key);
      if (!r) return Err(Gb28181Error::io_text(r.error()));
      bytes_ += v->avcc.size();
      return {};
    }
    if (!writer_->has_audio()) return {};
    const auto& a = std::get<sip::SinkAudio>(s);
    std::int64_t t = static_cast<std::int64_t>(a.pts.as_micros()) - base_us_;
    // Audio that does not advance is dropped, not shifted as video is. Audio from before the first
    // keyframe has a negative time and goes too.
    if (t < 0 || t <= last_audio_us_ || a.raw.size() == 0) return {};
    last_audio_us_ = t;
    auto r = writer_->write(ostrivel::codec::MediaKind::Audio, a.raw.data(), a.raw.size(), {t, t}, true);
    if (!r) return Err(Gb28181Error::io_text(r.error()));
    bytes_ += a.raw.size();
    return {};
  }

  std::string path_;
  std::unique_ptr<plugin_mp4::Mp4Writer> writer_;
  std::optional<plugin_mp4::VideoTrack> video_;
  std::optional<plugin_mp4::AudioTrack> audio_;
  std::deque<Sample> held_;
  std::int64_t base_us_ = 0;
  std::int64_t newest_us_ = 0;
  std::int64_t last_dts_ = 0;
  // Starts below zero so that audio at exactly time 0 passes the rising-time test.
  std::int64_t last_audio_us_ = -1;
  std::uint64_t bytes_ = 0;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<Result<FetchResult, Gb28181Error>> fetch_recording(FetchPlan plan,
                                                                  std::function<void(const FetchProgress&)> report,
                                                                  std::function<bool()> cancelled) {
  auto& server = *plan.server;
  sip::RecordingInvite inv;
  inv.kind = sip::RecordingInvite::Kind::Download;
  inv.device_id = plan.device_id;
  inv.channel_id = plan.channel_id;
  inv.start_secs = plan.start_secs;
  inv.end_secs = plan.end_secs;
  inv.stream_path = plan.stream_path;
  // Owned jointly with the invite, so samples can still be read here after the session is gone.
  auto sink = std::make_shared<QueueSink>();
  inv.sink = sink;
  auto invited = co_await server.send_recording_invite(std::move(inv));
  if (!invited) co_return Err(Gb28181Error::sip(invited.error().to_string()));
  const std::string call = invited->session_id;

  auto answer_by = Clock::now() + plan.answer_limit;
  while (server.invite_pending(call) && Clock::now() < answer_by) co_await sleep(kPoll);
  // Still pending here means the time limit ran out, so the call is ended before giving up.
  if (server.invite_pending(call)) {
    co_await server.end_call(plan.device_id, call);
    co_return Err(Gb28181Error::sip("the device did not answer the download request"));
  }
  auto sessions = server.services().sessions;
  // No longer pending and yet without a session is taken as a refusal.
  if (!sessions || !sessions->get_session(call)) co_return Err(Gb28181Error::sip("the device refused the download request"));

  // An empty or reversed range counts as one second; 100 to 160 gives 60000 ms.
  const std::uint64_t duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, plan.end_secs - plan.start_secs)) * 1000;
  Recorder rec(plan.file_path);
  std::string why_ended = "no media";
  // Counting starts at the answer, so a device that never sends media also runs into media_gap,
  // and finish() then reports the error.
  auto last_frame = Clock::now();
  for (;;) {
    if (cancelled && cancelled()) {
      co_await server.end_call(plan.device_id, call);
      co_return Err(Gb28181Error::invalid_state("Download cancelled by user"));
    }
    bool any = false;
    // Samples may come in bursts; what lies past the requested range is not written.
    for (auto& sample : sink->take()) {
      if (rec.media_ms() >= duration_ms) break;
      any = true;
      if (rec.started() && std::holds_alternative<sip::SinkVideo>(sample) && rec.offset_ms(sample) >= duration_ms) {
        rec.reach_end();
        break;
      }
      auto w = rec.take(std::move(sample));
      if (!w) {
        co_await server.end_call(plan.device_id, call);
        co_return Err(w.error());
      }
    }
    auto now = Clock::now();
    // Audio alone also keeps the download alive. Reports may show zero bytes while samples are
    // still held.
    if (any) {
      last_frame = now;
      if (report) report(FetchProgress{rec.bytes(), rec.written_ms()});
    }
    if (rec.media_ms() >= duration_ms) {
      why_ended = "end time";
      break;
    }
    // The queue is drained once more because samples may have arrived between the take above and
    // this check.
    if (!sessions->get_session(call)) {
      why_ended = "BYE";
      // What the device sent before its BYE is still written.
      for (auto& sample : sink->take()) {
        if (rec.started() && std::holds_alternative<sip::SinkVideo>(sample) && rec.offset_ms(sample) >= duration_ms) break;
        auto w = rec.take(std::move(sample));
        if (!w) co_return Err(w.error());
      }
      break;
    }
    if (now - last_frame > plan.media_gap) {
      why_ended = "media stop";
      break;
    }
    co_await sleep(kPoll);
  }
  if (auto n = sink->dropped()) kLog.warn("Download of {}: {} samples dropped, the file writer fell behind", plan.device_id, n);
  // After a BYE the session is gone and there is nothing to end; on the other exits the device may
  // still be sending.
  if (sessions->get_session(call)) co_await server.end_call(plan.device_id, call);
  auto size = rec.finish();
  if (!size) co_return Err(size.error());
  kLog.info("Download of {} ended on {}: {} ms of media, {} bytes", plan.device_id, why_ended, rec.written_ms(), *size);
  co_return FetchResult{*size, rec.written_ms()};
}

}  // namespace plugin_gb28181
