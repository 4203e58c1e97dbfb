#include "mp4/recorder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/frame.hpp"
#include "mp4/naming.hpp"
#include "mp4/probe.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"

namespace plugin_mp4 {
namespace {

namespace asio = boost::asio;
using ostrivel::codec::MediaKind;
const ostrivel::Logger log{"plugin_mp4::recorder"};
constexpr std::size_t kMaxHeld = 1000;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t us(const ostrivel::codec::Duration& d) { return static_cast<std::int64_t>(d.as_micros()); }

std::vector<std::uint8_t> to_vec(const ostrivel::codec::Bytes& b) {
  auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  return {p, p + b.size()};
}

std::string debug_quoted(const std::string& s) {
  std::string out = "Some(\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

bool is_key(const ostrivel::sdk::ServiceFrame& f) {
  return f.frame_type == ostrivel::codec::FrameType::IDR || f.frame_type == ostrivel::codec::FrameType::I;
}

const ostrivel::codec::Bytes& video_bytes(const ostrivel::sdk::ServiceFrame& f) { return f.avcc ? *f.avcc : f.data; }

// Where a job's frames come from: one of the two subscription kinds, seen as service frames.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::optional<ostrivel::sdk::ServiceFrame> video() = 0;
  virtual std::optional<ostrivel::sdk::ServiceFrame> audio() = 0;
  // false once the stream has ended.
  virtual asio::awaitable<bool> wait() = 0;
  virtual void stop() = 0;
};

class ServiceSource final : public FrameSource {
 public:
  explicit ServiceSource(std::shared_ptr<ostrivel::sdk::ServiceSubscriber> s) : s_(std::move(s)) {}
  std::optional<ostrivel::sdk::ServiceFrame> video() override {
    auto v = s_->read_video();
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  std::optional<ostrivel::sdk::ServiceFrame> audio() override { return s_->read_audio(); }
  asio::awaitable<bool> wait() override {
    auto op = s_->wait_for_data();
    auto r = co_await std::move(op);
    co_return r.ok();
  }
  void stop() override { s_->stop(); }

 private:
  std::shared_ptr<ostrivel::sdk::ServiceSubscriber> s_;
};

ostrivel::sdk::ServiceFrame to_service_frame(const ostrivel::codec::AVFrame& f) {
  ostrivel::sdk::ServiceFrame s;
  s.pts = f.pts;
  s.dts = f.dts;
  s.cts = f.cts;
  s.data = f.data;
  s.sequence = f.sequence;
  s.media_kind = f.media_kind;
  s.frame_type = f.frame_type;
  if (f.media_kind == MediaKind::Video) {
    if (f.is_keyframe()) s.frame_type = ostrivel::codec::FrameType::IDR;
    if (!f.payload.any_cache_filled()) {
      if (!f.data.empty()) s.avcc = f.data;
    } else if (const auto* avcc = f.payload.to_avcc()) {
      s.avcc = *avcc;
    }
  }
  if (f.video_config) {
    s.video_config_record = f.video_config->record;
    s.video_codec = f.video_config->codec;
  }
  if (f.audio_config) {
    s.audio_config_record = f.audio_config->record;
    s.audio_codec = f.audio_config->codec;
  }
  return s;
}

class ManagerSource final : public FrameSource {
 public:
  explicit ManagerSource(std::shared_ptr<ostrivel::sdk::SubscriberHandle> s) : s_(std::move(s)) {}
  std::optional<ostrivel::sdk::ServiceFrame> video() override {
    auto v = s_->read_video();
    if (!v || !*v) return std::nullopt;
    return to_service_frame(**v);
  }
  std::optional<ostrivel::sdk::ServiceFrame> audio() override {
    auto a = s_->read_audio();
    if (!a) return std::nullopt;
    return to_service_frame(*a);
  }
  asio::awaitable<bool> wait() override {
    auto op = s_->wait_for_data();
    auto r = co_await std::move(op);
    co_return r.ok();
  }
  void stop() override { s_->stop(); }

 private:
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> s_;
};

}  // namespace

std::optional<MediaTime> TimeLine::place(std::optional<MediaTime> t) { return place(std::nullopt, t); }

std::optional<MediaTime> TimeLine::place(std::optional<MediaKind> kind, std::optional<MediaTime> t) {
  if (!t) return std::nullopt;
  MediaTime out{t->dts_us + shift_us_, t->pts_us + shift_us_};
  if (last_us_ < 0) {
    if (out.dts_us < 0) return std::nullopt;  // before the start
  } else if (out.dts_us < last_us_ - kBackUs || out.dts_us > last_us_ + kJumpUs) {
    // The publisher's clock restarted (a reconnect) or leapt: continue right after the last frame.
    std::int64_t delta = last_us_ + kStepUs - out.dts_us;
    shift_us_ += delta;
    out.dts_us += delta;
    out.pts_us += delta;
  }
  if (kind) {
    // A track's decoding times only go forward; a frame that would step back (a restart too
    // close to the last frame to be told from reordering) is left out rather than end the file.
    auto& last = *kind == MediaKind::Video ? last_video_us_ : last_audio_us_;
    if (last >= 0 && out.dts_us <= last) return std::nullopt;
    last = out.dts_us;
  }
  last_us_ = std::max(last_us_, out.dts_us);
  return out;
}

std::optional<MediaTime> FrameGate::relative(const ostrivel::sdk::ServiceFrame& f) const {
  if (!base_us_) return std::nullopt;
  std::int64_t d = us(f.dts) - *base_us_;
  std::int64_t p = us(f.pts) - *base_us_;
  return MediaTime{d, p < d ? d : p};
}

FrameGate::Action FrameGate::offer(const ostrivel::sdk::ServiceFrame& f) {
  const std::int64_t t = us(f.dts);
  if (f.media_kind == MediaKind::Video) {
    video_seen_ = true;
    bool usable = f.video_codec && (*f.video_codec == ostrivel::codec::VideoCodec::H264 ||
                                    *f.video_codec == ostrivel::codec::VideoCodec::H265);
    if (!base_us_) {
      if (!usable || !is_key(f) || !f.video_config_record || f.video_config_record->empty()) return Action::Drop;
      VideoTrack v;
      v.codec = *f.video_codec;
      v.record = to_vec(*f.video_config_record);
      std::tie(v.width, v.height) = video_size_from_record(v.codec, v.record);
      video_ = std::move(v);
      base_us_ = t;
    }
    if (!usable) return Action::Drop;
    newest_us_ = std::max(newest_us_, t);
    return t < *base_us_ ? Action::Drop : Action::Hold;
  }
  // Audio.
  if (!audio_ && !audio_refused_) {
    if (f.audio_codec && *f.audio_codec == ostrivel::codec::AudioCodec::AAC && f.audio_config_record) {
      audio_ = aac_track_from_config(to_vec(*f.audio_config_record));
    }
    if (!audio_ && f.audio_codec && *f.audio_codec != ostrivel::codec::AudioCodec::AAC) audio_refused_ = true;
  }
  if (!audio_) return Action::Drop;
  if (!first_audio_us_) first_audio_us_ = t;
  if (!base_us_ && !video_seen_ && t - *first_audio_us_ >= kVideoWaitUs) base_us_ = *first_audio_us_;
  newest_us_ = std::max(newest_us_, t);
  if (!base_us_) return Action::Hold;  // kept until it is known whether video comes
  return t < *base_us_ ? Action::Drop : Action::Hold;
}

bool FrameGate::ready() const {
  if (!base_us_) return false;
  if (!video_) return audio_.has_value();
  return audio_.has_value() || audio_refused_ || newest_us_ - *base_us_ >= kAudioWaitUs;
}

std::optional<MediaTime> FrameGate::time_of(const ostrivel::sdk::ServiceFrame& f) const {
  if (!base_us_) return std::nullopt;
  std::int64_t d = us(f.dts) - *base_us_;
  if (d < 0) return std::nullopt;
  std::int64_t p = us(f.pts) - *base_us_;
  return MediaTime{d, p < d ? d : p};
}

RecordingJob::RecordingJob(std::string stream_path, RecorderOptions opts, ostrivel::async::CancellationToken token,
                           std::shared_ptr<ostrivel::sdk::StreamPublishService> streams,
                           std::shared_ptr<ostrivel::sdk::StreamManager> manager)
    : stream_path_(std::move(stream_path)),
      opts_(std::move(opts)),
      token_(std::move(token)),
      streams_(std::move(streams)),
      manager_(std::move(manager)) {}

namespace {
bool same_bytes(const std::vector<std::uint8_t>& a, const ostrivel::codec::Bytes& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), reinterpret_cast<const std::uint8_t*>(b.data()));
}
}  // namespace

bool RecordingJob::starts_video(const ostrivel::sdk::ServiceFrame& f) {
  return f.media_kind == MediaKind::Video && f.video_codec &&
         (*f.video_codec == ostrivel::codec::VideoCodec::H264 || *f.video_codec == ostrivel::codec::VideoCodec::H265) &&
         is_key(f) && f.video_config_record && !f.video_config_record->empty();
}

bool RecordingJob::fits(const std::optional<VideoTrack>& video, const std::optional<AudioTrack>& audio,
                        const ostrivel::sdk::ServiceFrame& f) {
  if (f.media_kind == MediaKind::Video) {
    // A file begun with audio alone (no picture came in time) has no track for video: the first
    // keyframe that could start one starts the next file, so the picture is not lost.
    if (!video) return !starts_video(f);
    if (!f.video_config_record || f.video_config_record->empty()) return true;
    if (f.video_codec && *f.video_codec != video->codec) return false;
    return same_bytes(video->record, *f.video_config_record);
  }
  // A file begun with video alone (no sound came in time, or the publisher before had none) has
  // no track for audio: AAC that could start one starts the next file, so the sound is not lost.
  if (!audio) return !(f.audio_codec == ostrivel::codec::AudioCodec::AAC && f.audio_config_record && !f.audio_config_record->empty());
  if (!f.audio_config_record || f.audio_config_record->empty()) return true;
  if (f.audio_codec && *f.audio_codec != ostrivel::codec::AudioCodec::AAC) return false;
  return same_bytes(audio->record, *f.audio_config_record);
}

asio::awaitable<std::vector<RecordingResult>> RecordingJob::run() {
  std::vector<RecordingResult> results;
  std::error_code ec;
  std::filesystem::create_directories(opts_.record_dir, ec);
  if (ec) {
    log.warn("Failed to create recording directory {}: {}", opts_.record_dir, ec.message());
    co_return results;
  }

  std::unique_ptr<FrameSource> sub;
  bool sub_tried = false;
  // A frame whose codec parameters the file before could not take: it starts the next file.
  // Frames that start the next file: a frame whose codec parameters the file before could not
  // take, and after it the pictures since the last keyframe when sound came to a file of video
  // alone.
  std::deque<ostrivel::sdk::ServiceFrame> carry;
  for (;;) {
    auto claimed = claim_file(opts_.record_dir, opts_.file_name);
    if (!claimed) {
      log.warn("Failed to create recording file for {}: {}", stream_path_, claimed.error());
      break;
    }
    const std::string file_path = claimed->path;
    int fd = claimed->fd;
    const std::int64_t start_time = unix_now();
    log.info("MP4 recording started: {} -> {}", stream_path_, debug_quoted(file_path));

    if (!sub_tried) {
      sub_tried = true;
      if (streams_) {
        auto op = ostrivel::async::first_of(streams_->subscribe(stream_path_), token_.cancelled());
        auto first = co_await std::move(op);
        if (first.index() == 0) {
          auto& r = std::get<0>(first);
          if (r) sub = std::make_unique<ServiceSource>(*r);
          else log.warn("MP4 recording of {} cannot subscribe: {}", stream_path_, r.error().to_string());
        }
      } else if (manager_) {
        ostrivel::sdk::SubscribeOptions so;
        so.name = "mp4-recorder";
        // As the stream service's recorder subscription: the publisher keeps two seconds, so a writer
        // that waits on the disk for a moment does not lose its place in the ring.
        so.buffer_time = ostrivel::codec::Duration::from_millis(2000);
        so.keyframe_wait = ostrivel::codec::Duration::from_secs(30);
        auto r = manager_->subscribe(stream_path_, so);
        if (r) sub = std::make_unique<ManagerSource>(*r);
        else log.warn("MP4 recording of {} cannot subscribe: {}", stream_path_, r.error().to_string());
      }
    }

    std::unique_ptr<Mp4Writer> writer;
    bool failed = false;
    bool next_file = false;
    FrameGate gate;
    std::deque<ostrivel::sdk::ServiceFrame> held;
    // In a file of video alone, the pictures written since the last keyframe (frames share their
    // bytes): sound that starts the next file starts it at that keyframe, so the rest of the group
    // is in both files rather than lost.
    std::deque<ostrivel::sdk::ServiceFrame> group;
    bool warned_audio = false;
    TimeLine line;
    auto put = [&](const ostrivel::sdk::ServiceFrame& f) {
      auto t = line.place(f.media_kind, gate.relative(f));
      if (!t) return;
      const auto& bytes = f.media_kind == MediaKind::Video ? video_bytes(f) : f.data;
      auto r = writer->write(f.media_kind, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), *t,
                             is_key(f));
      if (!r) {
        log.warn("MP4 recording of {} stopped writing: {}", stream_path_, r.error());
        failed = true;
      }
    };
    auto take = [&](ostrivel::sdk::ServiceFrame f) {
      if (failed || next_file) return;
      if (writer) {
        if (!fits(gate.video(), gate.audio(), f)) {
          // The returning publisher sends other codec parameters, or video comes to a file begun
          // with audio alone: this file ends, the next one starts with this frame.
          if (!gate.video() && f.media_kind == MediaKind::Video)
            log.info("MP4 recording of {}: video arrived after the file started with audio alone, continuing in a "
                     "new file",
                     stream_path_);
          else if (!gate.audio() && f.media_kind == MediaKind::Audio) {
            log.info("MP4 recording of {}: audio arrived after the file started with video alone, continuing in a "
                     "new file",
                     stream_path_);
          } else {
            log.info("MP4 recording of {}: the stream's codec parameters changed, continuing in a new file",
                     stream_path_);
            group.clear();
          }
          // The sound goes first, so that the next file knows both tracks at its keyframe.
          carry.push_back(std::move(f));
          for (auto& g : group) carry.push_back(std::move(g));
          group.clear();
          next_file = true;
          return;
        }
        put(f);
        if (f.media_kind == MediaKind::Video && gate.video() && !gate.audio()) {
          if (is_key(f)) group.clear();
          if (!group.empty() || is_key(f)) group.push_back(std::move(f));
          if (group.size() > kMaxHeld) group.clear();  // a group this long is not kept
        }
        return;
      }
      if (gate.offer(f) != FrameGate::Action::Hold) return;
      held.push_back(std::move(f));
      // Audio held while the first keyframe is awaited stays bounded (about 20 s of AAC).
      if (held.size() > kMaxHeld) held.pop_front();
      if (gate.audio_refused() && !warned_audio) {
        warned_audio = true;
        log.warn("MP4 recording of {}: audio codec cannot be stored in MP4, recording without audio", stream_path_);
      }
      if (!gate.ready()) return;
      auto opened = Mp4Writer::open(fd, opts_.writer, gate.video(), gate.audio());
      fd = -1;  // the writer owns it now, also when opening failed
      if (!opened) {
        log.warn("MP4 recording of {} cannot start the file: {}", stream_path_, opened.error());
        failed = true;
        return;
      }
      writer = std::move(*opened);
      for (auto& h : held) {
        put(h);
        if (h.media_kind == MediaKind::Video && gate.video() && !gate.audio()) {
          if (is_key(h)) group.clear();
          if (!group.empty() || is_key(h)) group.push_back(h);
        }
      }
      held.clear();
    };
    for (auto pending = std::exchange(carry, {}); auto& f : pending) take(std::move(f));
    bool ended = false;
    while (sub && !failed && !next_file && !token_.is_cancelled()) {
      bool got = false;
      if (auto v = sub->video()) {
        got = true;
        take(std::move(*v));
      }
      // A video frame that ended the file is carried into the next one; audio read now would be
      // refused by the ended file and lost.
      if (next_file) break;
      if (auto a = sub->audio()) {
        got = true;
        take(std::move(*a));
      }
      if (got) continue;
      if (writer && opts_.writer.fragment) writer->flush();
      auto op = ostrivel::async::first_of(sub->wait(), token_.cancelled());
      auto w = co_await std::move(op);
      if (w.index() == 1) break;
      if (!std::get<0>(w)) {
        // The stream did not come back within its close delay (a returning publisher within it
        // carries on in this subscription): the recording is over.
        log.info("MP4 recording of {}: the stream ended", stream_path_);
        ended = true;
        break;
      }
    }
    std::uint64_t packets = 0;
    if (writer) {
      auto r = writer->finish();
      if (!r) log.warn("MP4 recording of {}: {}", stream_path_, r.error());
      packets = writer->packets();
      writer.reset();
    }
    if (fd >= 0) ::close(fd);

    RecordingResult res;
    res.end_time = unix_now();
    res.start_time = start_time;
    // Media time, not the wall clock: a publisher away for a while adds nothing to the file.
    res.duration = std::chrono::milliseconds(line.end_us() / 1000);
    // The row says what a player of the file finds, which the writer's last sample durations
    // decide: read back from the file itself.
    if (packets > 0 && !failed)
      if (auto d = file_duration(file_path)) res.duration = *d;
    res.file_path = file_path;
    struct stat st {};
    if (::stat(file_path.c_str(), &st) == 0) res.file_size = static_cast<std::uint64_t>(st.st_size);
    auto parts = split_stream_path(stream_path_);
    res.app = std::move(parts.app);
    res.stream = std::move(parts.stream);
    res.packets = packets;
    if (packets == 0) {
      // No media arrived: the empty file would only look like a recording.
      ::unlink(file_path.c_str());
      res.file_size = 0;
    }
    results.push_back(std::move(res));
    if (!next_file || ended || failed || token_.is_cancelled()) break;
  }
  if (sub) sub->stop();
  ended_by_itself_.store(!token_.is_cancelled());
  log.info("MP4 recording stopped: {}", stream_path_);
  co_return results;
}

}  // namespace plugin_mp4
