#include "core/publisher_tracks/publisher.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "codec/nal.hpp"

namespace ostrivel::core::publisher_tracks {

namespace {
const ostrivel::Logger log{"ostrivel::core::publisher_tracks"};

bool is_key_type(codec::FrameType t) { return t == codec::FrameType::IDR || t == codec::FrameType::I; }

bool bytes_equal(const std::optional<Bytes>& a, const Bytes& b) { return a && a->view() == b.view(); }

// The 5-byte FLV sequence-header prefix (0x17 or 0x1C, packet type 0, composition time 0) is
// stripped when present.
Bytes strip_seq_prefix(const Bytes& header) {
  const auto v = header.view();
  if (v.size() >= 5 && (static_cast<std::uint8_t>(v[0]) == 0x17 || static_cast<std::uint8_t>(v[0]) == 0x1C) &&
      v[1] == 0)
    return header.slice_from(5);
  return header;
}

Bytes with_prefix(std::uint8_t first, const Bytes& record) {
  std::string out;
  out.reserve(5 + record.size());
  out.push_back(static_cast<char>(first));
  out.append(4, '\0');
  out.append(record.view());
  return Bytes(std::move(out));
}

}  // namespace

Publisher::Publisher(std::string stream_path, PublishOptions options, Clock::time_point created_at)
    : stream_path_(std::move(stream_path)),
      options_(options),
      created_at_(created_at),
      own_receiver_(frame_notifier_.subscribe()),
      buffer_time_(options.buffer_time),
      last_write_at_(created_at.time_since_epoch().count()) {}

Publisher::~Publisher() {
  dispose();
  if (!ring_account_) return;
  // Under the pool's lock, so that it is not dropping from these rings meanwhile; no writer is left.
  ring_pool_->close(ring_account_, [this] {
    if (video_track_) video_track_->ring()->set_charge(nullptr);
    if (audio_track_) audio_track_->ring()->set_charge(nullptr);
  });
}

void Publisher::charge_rings_to(RingPool& pool, std::string source) {
  if (ring_account_ || source.empty()) return;
  ring_pool_ = &pool;
  ring_account_ = pool.open(std::move(source), [this](std::uint64_t bytes) {
    // Called by the pool for another publisher's push. Every frame write holds the stream's lock
    // shared, and a track is replaced only under it exclusively: holding it exclusively, this
    // thread is the only one to change the rings, as their own writer otherwise is. It never
    // waits for it (a writer may be waiting for the pool), and a lock held in any mode, by any
    // thread, fails the try (a POSIX read-write lock's trywrlock).
    if (writers_lock_ == nullptr || !writers_lock_->try_lock()) return false;
    shed_rings(bytes);
    writers_lock_->unlock();
    return true;
  });
  if (video_track_) video_track_->ring()->set_charge(ring_account_);
  if (audio_track_) audio_track_->ring()->set_charge(ring_account_);
}

std::uint64_t Publisher::shed_rings(std::uint64_t bytes) {
  std::uint64_t dropped = 0;
  if (video_track_) dropped += video_track_->ring()->shed(bytes);
  if (audio_track_ && dropped < bytes) dropped += audio_track_->ring()->shed(bytes - dropped);
  return dropped;
}

void Publisher::after_ring_write() {
  if (!ring_account_) return;
  ring_pool_->pushed(*ring_account_);
  // What the pool asked of these rings while their writer was busy is dropped by it now.
  if (const std::uint64_t asked = ring_account_->take_shed()) shed_rings(asked);
}

std::string Publisher::plugin_name() const {
  std::lock_guard lk(text_mu_);
  return plugin_name_;
}
void Publisher::set_plugin_name(std::string name) {
  std::lock_guard lk(text_mu_);
  plugin_name_ = std::move(name);
}
std::string Publisher::publisher_type() const {
  std::lock_guard lk(text_mu_);
  return publisher_type_;
}
void Publisher::set_publisher_type(std::string type) {
  std::lock_guard lk(text_mu_);
  publisher_type_ = std::move(type);
}
std::optional<std::string> Publisher::get_meta(const std::string& key) const {
  std::lock_guard lk(text_mu_);
  auto it = meta_.find(key);
  if (it == meta_.end()) return std::nullopt;
  return it->second;
}
void Publisher::set_meta(std::string key, std::string value) {
  std::lock_guard lk(text_mu_);
  meta_.insert_or_assign(std::move(key), std::move(value));
}
void Publisher::replace_meta(std::map<std::string, std::string> meta) {
  std::map<std::string, std::string> old;
  {
    std::lock_guard lk(text_mu_);
    old.swap(meta_);
    meta_ = std::move(meta);
  }
}
std::map<std::string, std::string> Publisher::meta() const {
  std::lock_guard lk(text_mu_);
  return meta_;
}

void Publisher::set_state(std::uint8_t s) {
  auto cur = state_.load(std::memory_order_acquire);
  while (cur != kStateDisposed && !state_.compare_exchange_weak(cur, s, std::memory_order_acq_rel)) {
  }
}

void Publisher::dispose() {
  bool expected = false;
  if (!disposed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  state_.store(kStateDisposed, std::memory_order_release);
  std::function<void(const std::string&)> stop;
  {
    std::lock_guard lk(manager_mu_);
    stop = std::move(task_stop_);
    task_stop_ = nullptr;
  }
  if (stop) stop("publisher disposed");
  if (video_track_) {
    video_track_->disposed.store(true, std::memory_order_release);
    video_track_->ring()->close();
  }
  if (audio_track_) {
    audio_track_->disposed.store(true, std::memory_order_release);
    audio_track_->ring()->close();
  }
  subscribers_.clear();
  {
    std::lock_guard lk(waiters_mu_);
    track_waiters_.clear();
  }
  // Subscribers sleeping in their wait for data learn of the end now, not when the publisher
  // object is finally released.
  frame_notifier_.close();
}

void Publisher::set_task_stop(std::function<void(const std::string&)> stop) {
  std::lock_guard lk(manager_mu_);
  task_stop_ = std::move(stop);
}

Clock::time_point Publisher::last_write_at() const {
  return Clock::time_point(Clock::duration(last_write_at_.load(std::memory_order_acquire)));
}
void Publisher::set_last_write_at(Clock::time_point t) {
  last_write_at_.store(t.time_since_epoch().count(), std::memory_order_release);
}
std::optional<Clock::time_point> Publisher::waiting_since() const {
  std::lock_guard lk(manager_mu_);
  return waiting_since_;
}
void Publisher::set_waiting_since(std::optional<Clock::time_point> t) {
  std::lock_guard lk(manager_mu_);
  waiting_since_ = t;
}

// A track that replaces one of its kind starts a new time line when the stream's has begun: a
// publisher that comes back (both tracks re-added) counts from its own first frame again, placed
// one frame after the last time the stream gave, so that the players kept across the change
// never see time go back. A track added beside a running one (a late second track) joins the
// running time line.
std::shared_ptr<StreamTimeBase> Publisher::time_base_for(bool replacing) {
  if (!time_base_) time_base_ = std::make_shared<StreamTimeBase>();
  else if (replacing && time_base_->started()) time_base_ = following_time_base();
  return time_base_;
}

// The old source's tracks seldom end together (its last audio frame often comes a frame after
// its last picture), nor does the new one start them together. Going on from the later end on
// both, in the new source's own sync, would leave those differences as a hole in one track, and
// a browser's media buffer stops the picture at a hole of more than about a frame. So each
// track's first frame is drawn back toward one frame after its own end, within the bounds that
// keep the new source's sync unnoticeable; beyond them the track keeps the rest of the hole.
std::shared_ptr<StreamTimeBase> Publisher::following_time_base() const {
  const std::uint64_t last_v = video_track_ ? video_track_->last_normalized() : 0;
  const std::uint64_t last_a = audio_track_ ? audio_track_->last_normalized() : 0;
  if (last_v == 0 && last_a == 0) return std::make_shared<StreamTimeBase>(0);
  std::uint64_t frame_v = 40 * kNanosPerMilli;
  if (video_track_) {
    const std::uint32_t fps = video_track_->fps.load(std::memory_order_relaxed);
    if (fps >= 1 && fps <= 240) frame_v = kNanosPerSec / fps;
  }
  // Audio has no frame rate: its last frame's length by its stamps stands for it.
  std::uint64_t frame_a = audio_track_ ? audio_track_->last_step() : 0;
  if (frame_a == 0 || frame_a > 200 * kNanosPerMilli) frame_a = frame_v;
  const std::uint64_t next_v = last_v == 0 ? 0 : last_v + frame_v;
  const std::uint64_t next_a = last_a == 0 ? 0 : last_a + frame_a;
  return std::make_shared<StreamTimeBase>(std::max(next_v, next_a), next_v, next_a, kFollowingVideoShiftBound,
                                          kFollowingAudioShiftBound);
}

void Publisher::restart_time_line() {
  if (!time_base_ || !time_base_->started()) return;  // nothing was given yet
  time_base_ = following_time_base();
  if (video_track_) video_track_->restart_time_line(time_base_);
  if (audio_track_) audio_track_->restart_time_line(time_base_);
  video_new_source_.store(true);
  audio_new_source_.store(true);
}

std::shared_ptr<VideoTrack> Publisher::add_video_track() {
  auto t = std::make_shared<VideoTrack>(options_.ring_size, buffer_time(), time_base_for(video_track_ != nullptr));
  if (ring_account_) {
    // The replaced ring's frames go with its last readers; they are no longer this publisher's.
    if (video_track_) video_track_->ring()->set_charge(nullptr);
    t->ring()->set_charge(ring_account_);
  }
  video_track_ = t;
  set_state(kStatePublishing);
  tell_track_waiters();
  return t;
}

void Publisher::wait_for_tracks(std::weak_ptr<TrackWaiter> waiter) {
  std::lock_guard lk(waiters_mu_);
  if (disposed()) return;
  track_waiters_.push_back(std::move(waiter));
}

std::size_t Publisher::track_waiter_count() const {
  std::lock_guard lk(waiters_mu_);
  return track_waiters_.size();
}

// The caller holds the exclusive lock, so no subscriber registers meanwhile: each one either
// found the track when it subscribed or is told of it here, never both.
void Publisher::tell_track_waiters() {
  std::lock_guard lk(waiters_mu_);
  std::erase_if(track_waiters_, [this](const std::weak_ptr<TrackWaiter>& w) {
    auto waiter = w.lock();
    return !waiter || !waiter->track_added(*this);
  });
}

std::size_t audio_ring_capacity(const PublishOptions& o) {
  return std::max(o.audio_buffer_capacity, kAudioSlotsPerVideoSlot * o.ring_size);
}

std::shared_ptr<AudioTrack> Publisher::add_audio_track() {
  auto t = std::make_shared<AudioTrack>(audio_ring_capacity(options_), buffer_time(),
                                        time_base_for(audio_track_ != nullptr));
  if (ring_account_) {
    if (audio_track_) audio_track_->ring()->set_charge(nullptr);
    t->ring()->set_charge(ring_account_);
  }
  audio_track_ = t;
  set_state(kStatePublishing);
  tell_track_waiters();
  return t;
}

VoidResult Publisher::check_video(std::shared_ptr<VideoTrack>& track) const {
  if (disposed()) return Err{MediaError::publisher_disposed()};
  if (!video_track_) return Err{MediaError::track_not_ready()};
  if (video_track_->disposed.load(std::memory_order_acquire)) return Err{MediaError::track_disposed()};
  track = video_track_;
  return {};
}

// Frame-rate limiter, then the frame and GOP counters. Returns false when the frame is dropped.
bool Publisher::apply_video_limits(VideoTrack& t, codec::FrameType type) {
  if (t.fps_limiter.should_drop(is_key_type(type), t.poll_frames.load(std::memory_order_relaxed), options_.max_fps))
    return false;
  t.frames_since_sample.fetch_add(1, std::memory_order_relaxed);
  if (type == codec::FrameType::IDR) {
    const auto old = t.frames_since_idr.exchange(0, std::memory_order_acq_rel);
    if (old != 0) t.gop.store(old, std::memory_order_relaxed);
  } else {
    t.frames_since_idr.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void Publisher::store_video(VideoTrack& t, codec::FrameType type, Duration pts, Duration dts, Bytes* data,
                            std::vector<Bytes>* nalus, Clock::time_point now) {
  const std::uint64_t in_pts = to_nanos(pts);
  const std::uint64_t in_dts = to_nanos(dts);
  // The decoding time is what advances steadily, so it is the one normalised; the presentation
  // time keeps its composition offset on top (B-frames stay in order through relays). Basing
  // on the presentation time would pin the first decoding times at zero and shift the video
  // against the audio by the first frame's offset.
  const std::uint64_t norm_dts =
      t.normalize(in_dts, static_cast<std::int32_t>(t.poll_frames.load(std::memory_order_relaxed)), t.speed_permille / 1000.0);
  std::uint64_t norm_pts;
  if (in_pts >= in_dts) {
    norm_pts = norm_dts + (in_pts - in_dts);
  } else {
    const std::uint64_t early = in_dts - in_pts;
    norm_pts = norm_dts > early ? norm_dts - early : 0;
  }
  const std::uint64_t seq = t.next_sequence.fetch_add(1, std::memory_order_relaxed);
  auto cfg = t.codec_config();
  const auto vcodec = cfg ? cfg->codec : codec::VideoCodec::H264;

  std::shared_ptr<codec::AVFrame> frame;
  if (nalus) {
    frame = std::make_shared<codec::AVFrame>(
        codec::AVFrame::from_nalus(seq, type, from_nanos(norm_pts), from_nanos(norm_dts), std::move(*nalus), vcodec));
  } else {
    frame = std::make_shared<codec::AVFrame>();
    frame->payload = codec::FramePayload::from_avcc(*data, vcodec);
    frame->data = std::move(*data);
    frame->pts = from_nanos(norm_pts);
    frame->dts = from_nanos(norm_dts);
    frame->cts = from_nanos(norm_pts >= norm_dts ? norm_pts - norm_dts : 0);
    frame->created_at = now;
    frame->sequence = seq;
    frame->media_kind = codec::MediaKind::Video;
    frame->frame_type = type;
  }
  frame->video_config = std::move(cfg);

  t.bytes_in.fetch_add(frame->payload_size(), std::memory_order_relaxed);
  t.frame_count.fetch_add(1, std::memory_order_relaxed);
  t.ring()->write(buffer::FramePtr(std::move(frame)));
  after_ring_write();
  if (type == codec::FrameType::IDR && !t.ready.load(std::memory_order_relaxed))
    t.ready.store(true, std::memory_order_release);
}

void Publisher::after_write(Clock::time_point now) {
  if (state() != kStateQuiet) set_last_write_at(now);
  const std::uint64_t n = frames_written_.fetch_add(1, std::memory_order_acq_rel) + 1;
  frame_notifier_.send(n);
}

VoidResult Publisher::write_video(codec::FrameType type, Duration pts, Duration dts, Bytes data) {
  std::shared_ptr<VideoTrack> track;
  if (auto r = check_video(track); !r) return r;
  const auto now = Clock::now();
  if (apply_video_limits(*track, type)) store_video(*track, type, pts, dts, &data, nullptr, now);
  after_write(now);
  return {};
}

VoidResult Publisher::write_video_nalus(codec::FrameType type, Duration pts, Duration dts, std::vector<Bytes> nalus) {
  std::shared_ptr<VideoTrack> track;
  if (auto r = check_video(track); !r) return r;
  const auto now = Clock::now();
  if (apply_video_limits(*track, type)) store_video(*track, type, pts, dts, nullptr, &nalus, now);
  after_write(now);
  return {};
}

VoidResult Publisher::write_audio(Duration timestamp, Bytes data) {
  if (disposed()) return Err{MediaError::publisher_disposed()};
  if (!audio_track_) return Err{MediaError::track_not_ready()};
  AudioTrack& t = *audio_track_;
  if (t.disposed.load(std::memory_order_acquire)) return Err{MediaError::track_disposed()};
  const std::uint64_t ts = t.normalize(to_nanos(timestamp), 0, t.speed_permille / 1000.0);
  const std::uint64_t seq = t.next_sequence.fetch_add(1, std::memory_order_relaxed);
  auto frame = std::make_shared<codec::AVFrame>();
  frame->pts = from_nanos(ts);
  frame->dts = frame->pts;
  frame->cts = Duration{};
  const auto now = Clock::now();
  frame->created_at = now;
  frame->payload = codec::FramePayload::raw();
  frame->data = std::move(data);
  frame->sequence = seq;
  frame->audio_config = t.codec_config();
  frame->media_kind = codec::MediaKind::Audio;
  frame->frame_type = codec::FrameType::Unknown;
  t.bytes_in.fetch_add(frame->payload_size(), std::memory_order_relaxed);
  t.frame_count.fetch_add(1, std::memory_order_relaxed);
  t.ring()->write(buffer::FramePtr(std::move(frame)));
  after_ring_write();
  after_write(now);
  return {};
}

void Publisher::add_subscriber_buffer_time(Duration d) {
  std::unique_lock lk(buffer_mu_);
  ++subscriber_buffer_times_[to_nanos(d)];
}

void Publisher::remove_subscriber_buffer_time(Duration d) {
  std::unique_lock lk(buffer_mu_);
  auto it = subscriber_buffer_times_.find(to_nanos(d));
  if (it == subscriber_buffer_times_.end()) return;
  if (it->second <= 1) subscriber_buffer_times_.erase(it);
  else --it->second;
}

std::map<std::uint64_t, std::uint64_t> Publisher::subscriber_buffer_times() const {
  std::shared_lock lk(buffer_mu_);
  return subscriber_buffer_times_;
}

void Publisher::update_buffer_time() {
  std::uint64_t chosen;
  {
    std::shared_lock lk(buffer_mu_);
    chosen = subscriber_buffer_times_.empty() ? to_nanos(options_.buffer_time) : subscriber_buffer_times_.rbegin()->first;
  }
  chosen = std::min(chosen, to_nanos(options_.max_buffer_time));
  const Duration d = from_nanos(chosen);
  {
    std::unique_lock lk(buffer_mu_);
    buffer_time_ = d;
  }
  if (video_track_) video_track_->set_buffer_time(d);
  if (audio_track_) audio_track_->set_buffer_time(d);
}

Duration Publisher::buffer_time() const {
  std::shared_lock lk(buffer_mu_);
  return buffer_time_;
}

// --- codec configuration and sequence headers ---------------------------------------------

namespace {

bool same_record(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
  return a.has_value() == b.has_value() && (!a || a->view() == b->view());
}

bool same_config(const codec::VideoCodecConfig& a, const codec::VideoCodecConfig& b) {
  return a.codec == b.codec && a.width == b.width && a.height == b.height && a.extra == b.extra &&
         same_record(a.record, b.record);
}

bool same_config(const codec::AudioCodecConfig& a, const codec::AudioCodecConfig& b) {
  return a.codec == b.codec && a.sample_rate == b.sample_rate && a.channels == b.channels &&
         a.bits_per_sample == b.bits_per_sample && same_record(a.record, b.record);
}

}  // namespace

void Publisher::set_video_config(codec::VideoCodecConfig config) {
  if (!video_track_) return;
  auto old = video_track_->codec_config();
  const bool new_source = video_new_source_.exchange(false);
  if (old && !new_source && same_config(*old, config)) return;
  if (old && old->width != 0 && old->height != 0 && (old->width != config.width || old->height != config.height)) {
    log.info("video resolution changed stream_path={} old_width={} old_height={} new_width={} new_height={}",
             stream_path_, old->width, old->height, config.width, config.height);
  }
  video_track_->set_codec_config(std::make_shared<const codec::VideoCodecConfig>(std::move(config)));
}

void Publisher::set_audio_config(codec::AudioCodecConfig config) {
  if (!audio_track_) return;
  auto old = audio_track_->codec_config();
  const bool new_source = audio_new_source_.exchange(false);
  if (old && !new_source && same_config(*old, config)) return;
  audio_track_->set_codec_config(std::make_shared<const codec::AudioCodecConfig>(std::move(config)));
}

std::optional<codec::AudioCodecConfig> Publisher::audio_config() const {
  if (!audio_track_) return std::nullopt;
  auto c = audio_track_->codec_config();
  if (!c) return std::nullopt;
  return *c;
}

void Publisher::set_video_seq_header(Bytes header) {
  const Bytes body = strip_seq_prefix(header);
  // Only an AVC record is taken apart: an hvcC read as avcC can yield bogus parameter sets.
  const auto cfg = video_track_ ? video_track_->codec_config() : nullptr;
  const bool hevc_prefix = !header.view().empty() && static_cast<std::uint8_t>(header.view()[0]) == 0x1C;
  const bool avc = (!cfg || cfg->codec == codec::VideoCodec::H264) && !hevc_prefix;
  auto sets = avc ? codec::parse_avc_decoder_config(body.span()) : codec::AvcParameterSets{};
  if (sets.sps && sets.pps) {
    set_h264_params(std::move(*sets.sps), std::move(*sets.pps));
    return;
  }
  h264_sps_.set(std::nullopt);
  h264_pps_.set(std::nullopt);
  h265_vps_.set(std::nullopt);
  h265_sps_.set(std::nullopt);
  h265_pps_.set(std::nullopt);
  hevc_seq_header_cache_.set(std::nullopt);
  video_seq_header_.set(std::move(header));
  avc_seq_header_cache_.set(std::nullopt);
}

void Publisher::set_h264_params(Bytes sps, Bytes pps) {
  if (bytes_equal(h264_sps_.get(), sps) && bytes_equal(h264_pps_.get(), pps)) return;
  h264_sps_.set(std::move(sps));
  h264_pps_.set(std::move(pps));
  h265_vps_.set(std::nullopt);
  h265_sps_.set(std::nullopt);
  h265_pps_.set(std::nullopt);
  hevc_seq_header_cache_.set(std::nullopt);
  video_seq_header_.set(std::nullopt);
  avc_seq_header_cache_.set(std::nullopt);
}

void Publisher::set_h265_params(Bytes vps, Bytes sps, Bytes pps) {
  if (bytes_equal(h265_vps_.get(), vps) && bytes_equal(h265_sps_.get(), sps) && bytes_equal(h265_pps_.get(), pps))
    return;
  h265_vps_.set(std::move(vps));
  h265_sps_.set(std::move(sps));
  h265_pps_.set(std::move(pps));
  hevc_seq_header_cache_.set(std::nullopt);
  h264_sps_.set(std::nullopt);
  h264_pps_.set(std::nullopt);
  video_seq_header_.set(std::nullopt);
  avc_seq_header_cache_.set(std::nullopt);
}

std::optional<Bytes> Publisher::decoder_config() const {
  if (auto h = video_seq_header_.get()) return Bytes(std::string(strip_seq_prefix(*h).view()));
  auto vps = h265_vps_.get(), sps5 = h265_sps_.get(), pps5 = h265_pps_.get();
  if (vps && sps5 && pps5) return codec::build_hevc_decoder_config(vps->span(), sps5->span(), pps5->span());
  auto sps = h264_sps_.get(), pps = h264_pps_.get();
  if (sps && pps) return codec::build_avc_decoder_config(sps->span(), pps->span());
  return std::nullopt;
}

std::optional<Bytes> Publisher::video_seq_header() const {
  if (auto h = video_seq_header_.get()) return h;
  auto vps = h265_vps_.get(), sps5 = h265_sps_.get(), pps5 = h265_pps_.get();
  if (vps && sps5 && pps5) {
    if (auto c = hevc_seq_header_cache_.get()) return c;
    Bytes built = with_prefix(0x1C, codec::build_hevc_decoder_config(vps->span(), sps5->span(), pps5->span()));
    hevc_seq_header_cache_.set(built);
    return built;
  }
  auto sps = h264_sps_.get(), pps = h264_pps_.get();
  if (sps && pps) {
    if (auto c = avc_seq_header_cache_.get()) return c;
    Bytes built = with_prefix(0x17, codec::build_avc_decoder_config(sps->span(), pps->span()));
    avc_seq_header_cache_.set(built);
    return built;
  }
  return std::nullopt;
}

void Publisher::set_audio_seq_header(Bytes header) { audio_seq_header_.set(std::move(header)); }

std::optional<Bytes> Publisher::audio_seq_header() const { return audio_seq_header_.get(); }

}  // namespace ostrivel::core::publisher_tracks
