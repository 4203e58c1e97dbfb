#include "core/subscriber/subscriber.hpp"

#include "base/log.hpp"
#include "codec/transcode.hpp"
#include "core/subscriber/opus_to_aac.hpp"

namespace ostrivel::core::subscriber {

namespace {
const ostrivel::Logger log{"ostrivel::core::subscriber"};

codec::Duration seconds(std::uint64_t s) { return publisher_tracks::from_nanos(s * publisher_tracks::kNanosPerSec); }

// An audio start with some slack before the writer: on the oldest slots of a full ring, the
// writer going on before the first read would overtake the reader at once.
buffer::IdrEntry within_catch_up(const buffer::RingBuffer& ring, buffer::IdrEntry e) {
  const std::size_t cap = ring.capacity();
  const std::size_t w = ring.write_pos();
  std::size_t distance = w >= e.pos ? w - e.pos : w + cap - e.pos;
  if (distance == 0 && ring.slot_filled(e.pos)) distance = cap;  // the slot the writer fills next
  const std::size_t slack = AudioReader::slack(cap);
  if (distance + slack <= cap) return e;
  const std::size_t skip = distance + slack - cap;
  buffer::IdrEntry out = e;
  out.pos = (e.pos + skip) % cap;
  out.seq = e.seq + skip;
  return out;
}
// The timestamp of the newest frame a ring holds.
std::optional<codec::Duration> newest_pts(const buffer::RingBuffer& ring) {
  std::optional<codec::Duration> out;
  std::uint64_t seq = 0;
  for (std::size_t pos = 0; pos < ring.capacity(); ++pos) {
    FramePtr f = ring.read(pos);
    if (f && (!out || f->sequence > seq)) out = f->pts, seq = f->sequence;
  }
  return out;
}
}  // namespace

SubscribeOptions service_subscribe_options() {
  SubscribeOptions o;
  o.name = "";
  o.buffer_time = seconds(2);
  o.keyframe_wait = seconds(30);
  o.video = true;
  o.audio = true;
  o.start_mode = 0;
  return o;
}

// Registered with the publisher while a wanted track is missing. It outlives neither side's
// use of it: the subscriber detaches it when it goes, and a placement holds `mu` throughout.
class Subscriber::LateTracks final : public publisher_tracks::TrackWaiter {
 public:
  explicit LateTracks(Subscriber& s) : s_(&s) {}
  bool track_added(publisher_tracks::Publisher& p) override {
    std::lock_guard lk(mu);
    if (!s_ || s_->closed()) return false;
    s_->place_readers(p, false);
    return s_->lacks_readers();
  }
  void detach() {
    std::lock_guard lk(mu);
    s_ = nullptr;
  }
  std::mutex mu;  // a placement, or the subscriber releasing its readers

 private:
  Subscriber* s_;
};

Subscriber::Subscriber(SubscribeOptions options, Clock::time_point created_at)
    : name_(options.name), options_(std::move(options)), created_at_(created_at) {}

Subscriber::~Subscriber() {
  if (late_) late_->detach();
}

void Subscriber::set_task_stop(std::function<void(const std::string&)> stop) {
  std::lock_guard lk(task_mu_);
  task_stop_ = std::move(stop);
}

VoidResult Subscriber::subscribe(publisher_tracks::Publisher& p) {
  if (closed()) return Err{codec::MediaError::subscriber_not_found(id())};

  const std::uint64_t id = p.take_subscriber_id();
  id_.store(id, std::memory_order_release);
  p.subscribers().insert(id, publisher_tracks::SubscriberEntry{name_, publisher_tracks::to_nanos(options_.buffer_time),
                                                               Clock::now()});
  p.add_subscriber_buffer_time(options_.buffer_time);
  p.update_buffer_time();
  p.set_state(publisher_tracks::kStateSubscribed);

  frame_notify_.emplace(p.subscribe_frames());
  // The shared lock keeps tracks from being added meanwhile: what is missing now is placed by
  // the publisher when it adds it.
  place_readers(p, true);
  if (options_.video && !video_reader()) log.debug("Subscriber::subscribe: no video track available");
  if (lacks_readers()) {
    if (!late_) late_ = std::make_shared<LateTracks>(*this);
    p.wait_for_tracks(late_);
  }

  state_.store(SubscriberState::Subscribed, std::memory_order_release);
  return {};
}

bool Subscriber::lacks_readers() const {
  return (options_.video && !video_reader()) || (options_.audio && !audio_reader());
}

void Subscriber::place_readers(publisher_tracks::Publisher& p, bool own_video_start) {
  if (options_.video && !video_reader()) {
    const auto& track = p.video_track();
    if (track) {
      const auto& ring = *track->ring();
      log.debug("Subscriber::subscribe: video track ready={}, has_codec={}, buffer.total_written={}, buffer.write_pos={}",
                track->ready.load(), track->has_codec.load(), ring.total_written(), ring.write_pos());
      VideoReader vr(track, options_.keyframe_wait);
      bool found = false;
      if (options_.start_mode == 0) {
        found = vr.reader().seek_to_latest_idr();
      } else if (options_.start_mode == 1) {
        if (auto e = buffer::find_start_keyframe(ring, options_.buffer_time)) {
          vr.reader().position_at(*e);
          found = true;
        } else {
          vr.reader().set_state(buffer::ReaderState::WaitingKeyframe);
        }
      }
      if (!found && vr.reader().state() == buffer::ReaderState::WaitingKeyframe) vr.set_waiting_since(Clock::now());
      log.debug("Subscriber::subscribe: VideoReader init result={}, state={}", found,
                buffer::to_string(vr.reader().state()));
      video_.store(&video_store_.emplace(std::move(vr)), std::memory_order_release);
    }
  }

  if (options_.audio && !audio_reader() && p.audio_track()) {
    AudioReader ar(p.audio_track());
    const auto& ring = *ar.track()->ring();
    // Audio starts with the video: at the audio frame at or just before the video start
    // keyframe, so a player gets neither picture without sound nor sound from before the
    // picture. Without a video start (a stream of sound alone) it starts the buffer time before
    // the newest frame, as a video start does, not with the whole ring's backlog. A track added
    // after the subscriber registered holds nothing yet, so its reader waits for the first
    // frame either way (and the video reader, the consumer's, is not looked at then).
    codec::Duration target{};
    const VideoReader* vr = own_video_start ? video_reader() : nullptr;
    if (vr && vr->reader().state() == buffer::ReaderState::Normal) {
      if (auto f = vr->reader().buffer()->read(vr->reader().read_pos())) target = f->pts;
    } else if (auto newest = newest_pts(ring)) {
      target = *newest > options_.buffer_time ? *newest - options_.buffer_time : codec::Duration{};
    }
    if (auto e = buffer::find_frame_at_or_before(ring, target)) {
      ar.reader().position_at(within_catch_up(ring, *e));
    } else {
      ar.reader().set_read_pos(0);
      ar.reader().set_expected_seq(0);
      ar.reader().set_state(buffer::ReaderState::WaitingKeyframe);
    }
    audio_.store(&audio_store_.emplace(std::move(ar)), std::memory_order_release);
  }
}

void Subscriber::mark_receiving() {
  auto expected = SubscriberState::Subscribed;
  state_.compare_exchange_strong(expected, SubscriberState::Receiving, std::memory_order_acq_rel);
}

ostrivel::Result<FramePtr, codec::MediaError> Subscriber::read_video_at(const Clock::time_point* now) {
  VideoReader* const vr = video_reader();
  if (closed() || !vr) return FramePtr{};
  auto r = now ? vr->read_next(*now) : vr->read_next();
  if (!r) return r;
  if (*r) {
    video_frames_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add((*r)->payload_size(), std::memory_order_relaxed);
    mark_receiving();
  }
  return r;
}

void Subscriber::resume_after(std::optional<std::uint64_t> video_seq, std::optional<std::uint64_t> audio_seq) {
  if (closed()) return;
  if (VideoReader* vr = video_reader(); vr && video_seq && vr->reader().count() > 0) vr->reader().resume_after(*video_seq);
  // Converted audio carries the numbers of the AAC frames made, not of the ring's Opus frames.
  AudioReader* const ar = audio_reader();
  if (!ar || !audio_seq || ar->reader().count() == 0 || !pending_audio_.empty() || opus_to_aac_) return;
  ar->reader().resume_after(*audio_seq);
}

FramePtr Subscriber::read_audio() {
  if (closed()) return nullptr;
  if (!pending_audio_.empty()) {
    FramePtr f = std::move(pending_audio_.front());
    pending_audio_.pop_front();
    return f;
  }
  AudioReader* const ar = audio_reader();
  if (!ar) return nullptr;
  for (;;) {
    auto item = ar->read_next();
    if (!item) return nullptr;
    FramePtr frame = std::move(item->frame);
    ar->delivered(*frame);
    audio_frames_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(frame->payload_size(), std::memory_order_relaxed);
    mark_receiving();
    if (opus_passthrough_ || !frame->audio_config || frame->audio_config->codec != codec::AudioCodec::Opus)
      return frame;
    // An Opus frame that completes no AAC frame (the encoder filling its first frames, or the
    // 960 to 1024 sample step) is not the end of what the ring holds: callers stop reading at a
    // null, and would send a joiner's whole video backlog before its first sound.
    if (auto aac = convert_opus(frame)) return aac;
  }
}

FramePtr Subscriber::convert_opus(const FramePtr& frame) {
  // One conversion per stream, shared by every subscriber that wants AAC.
  if (!opus_to_aac_ || frame->audio_config != opus_config_) {
    if (converter_tried_ && frame->audio_config == opus_config_) return nullptr;
    converter_tried_ = true;
    opus_config_ = frame->audio_config;
    std::string error;
    opus_to_aac_ = OpusToAacShare::of(frame->audio_config, error);
    if (!opus_to_aac_) {
      log.warn("Subscriber {}: failed to init Opus->AAC transcoder: {}", id(), error);
      return nullptr;
    }
    log.info("Subscriber {}: initialized Opus->AAC transcoder for {}", id(), name_);
  }
  auto aac_frames = opus_to_aac_->convert(frame);
  if (aac_frames.empty()) return nullptr;
  FramePtr first;
  for (auto& aac : aac_frames) {
    if (!first) first = std::move(aac);
    else pending_audio_.push_back(std::move(aac));
  }
  return first;
}


boost::asio::awaitable<VoidResult> Subscriber::wait_for_data() {
  if (closed()) co_return VoidResult(Err{codec::MediaError::channel_closed()});
  if (!frame_notify_) co_return VoidResult{};
  auto op = frame_notify_->changed();
  const bool changed = co_await std::move(op);
  if (!changed || closed()) co_return VoidResult(Err{codec::MediaError::channel_closed()});
  co_return VoidResult{};
}

void Subscriber::stop() {
  closed_.store(true, std::memory_order_release);
  state_.store(SubscriberState::Stopped, std::memory_order_release);
  std::function<void(const std::string&)> stop;
  {
    std::lock_guard lk(task_mu_);
    stop = std::move(task_stop_);
    task_stop_ = nullptr;
  }
  if (stop) stop("subscriber stopped");
  if (late_) {
    // A placement running now finishes first; none follows (the subscriber is closed).
    std::lock_guard lk(late_->mu);
    release_readers();
  } else {
    release_readers();
  }
  frame_notify_.reset();
}

void Subscriber::release_readers() {
  video_.store(nullptr, std::memory_order_release);
  audio_.store(nullptr, std::memory_order_release);
  video_store_.reset();
  audio_store_.reset();
}

bool Subscriber::video_ready() const {
  const VideoReader* vr = video_reader();
  return vr && vr->has_frame_ready();
}
bool Subscriber::audio_ready() const {
  const AudioReader* ar = audio_reader();
  return ar && ar->reader().has_frame_ready();
}
std::size_t Subscriber::video_lag() const {
  const VideoReader* vr = video_reader();
  return vr ? vr->reader().available() : 0;
}
std::size_t Subscriber::audio_lag() const {
  const AudioReader* ar = audio_reader();
  return ar ? ar->reader().available() : 0;
}

}  // namespace ostrivel::core::subscriber
