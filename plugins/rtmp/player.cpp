#include "rtmp/player.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/log.hpp"
#include "rtmp/chunk.hpp"

namespace plugin_rtmp {
namespace {

const ostrivel::Logger log{"plugin_rtmp::player"};
using ostrivel::codec::AudioCodec;
using ostrivel::codec::FrameType;
using ostrivel::codec::VideoCodec;
using Clock = PlayerClock;

// RTMP players of this process, and the send window they get from it: none below
// kGatherFrom players, then growing with the count up to kGatherMax (reached at 800 players).
std::atomic<int> g_playing{0};
constexpr int kGatherFrom = 200;
constexpr auto kGatherMax = std::chrono::milliseconds(100);
constexpr int kGatherStepUs = 154;  // window per player past 150
// Timestamps further apart than this between consecutive video frames are a jump, not a pace.
constexpr int64_t kVideoJumpMs = 1000;
// A new player sends by itself, as soon as frames are ready, for this long: its backlog and
// the frames that follow it go out unheld, then it joins the pass.
constexpr auto kFastStart = std::chrono::milliseconds(250);
// A send due this close after a pass goes with it rather than on its own wake-up.
constexpr auto kPassSlack = std::chrono::milliseconds(2);
constexpr uint32_t kTsMarker = 0xFFFFFF;

struct PlayingCount {
  PlayingCount() { g_playing.fetch_add(1, std::memory_order_relaxed); }
  ~PlayingCount() { g_playing.fetch_sub(1, std::memory_order_relaxed); }
  PlayingCount(const PlayingCount&) = delete;
  PlayingCount& operator=(const PlayingCount&) = delete;
};

// OSTRIVEL_RTMP_GATHER=off keeps every window at zero whatever the count, so the fan-out
// bench can measure the unheld path under load.
bool gather_off() {
  static const bool off = [] {
    const char* v = std::getenv("OSTRIVEL_RTMP_GATHER");
    return v != nullptr && std::string_view(v) == "off";
  }();
  return off;
}

std::chrono::microseconds gather_window() {
  const int n = g_playing.load(std::memory_order_relaxed);
  if (n < kGatherFrom || gather_off()) return std::chrono::microseconds(0);
  return std::min<std::chrono::microseconds>(kGatherMax, std::chrono::microseconds((n - 150) * kGatherStepUs));
}

void put_be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  put_be24(p + 1, v);
}

}  // namespace

// ---- messages ----

std::size_t ChunkedMessage::pieces() const {
  const std::size_t cs = chunk_size == 0 ? 1 : chunk_size;
  const std::size_t chunks = size == 0 ? 1 : (size + cs - 1) / cs;
  return 2 * chunks;
}

std::shared_ptr<const ChunkedMessage> chunk_message(ostrivel::sdk::FramePtr frame, bool video, uint32_t chunk_size) {
  auto m = std::make_shared<ChunkedMessage>();
  const ostrivel::codec::Bytes& body = video ? frame->flv_video_tag_body() : frame->flv_audio_tag_body();
  const uint64_t ms = video ? frame->dts.as_millis() : frame->pts.as_millis();
  const uint32_t ts = static_cast<uint32_t>(std::min<uint64_t>(ms, 0xFFFFFFFFull)) & 0x7FFFFFFF;
  const uint32_t csid = video ? kCsidVideo : kCsidAudio;
  const bool ext = ts >= kTsMarker;
  m->body = body.data();
  m->size = body.size();
  m->chunk_size = chunk_size == 0 ? 1 : chunk_size;
  m->video = video;
  m->keyframe = video && (frame->frame_type == FrameType::IDR || frame->frame_type == FrameType::I);
  m->dts_ms = static_cast<int64_t>(ms);
  uint8_t* h = m->heads.data();
  h[0] = static_cast<uint8_t>(csid);  // type 0, one-byte basic header
  put_be24(h + 1, ext ? kTsMarker : ts);
  put_be24(h + 4, static_cast<uint32_t>(body.size()) & 0xFFFFFF);
  h[7] = video ? 9 : 8;
  h[8] = 1;  // message stream id 1, little-endian
  h[9] = h[10] = h[11] = 0;
  uint8_t n = 12;
  if (ext) {
    put_be32(h + n, ts);
    n += 4;
  }
  m->first_len = n;
  h[n] = static_cast<uint8_t>(0xC0 | csid);
  m->cont_len = 1;
  if (ext) {
    put_be32(h + n + 1, ts);
    m->cont_len = 5;
  }
  m->frame = std::move(frame);
  return m;
}

std::shared_ptr<const ChunkedMessage> MessageCache::get(const ostrivel::sdk::FramePtr& frame, bool video,
                                                        uint32_t chunk_size) {
  // Newest first: players that keep up ask for what was just added.
  for (std::size_t k = 1; k <= kSize; ++k) {
    const auto& e = ring_[(next_ + kSize - k) % kSize];
    if (!e) break;
    if (e->frame == frame && e->video == video && e->chunk_size == chunk_size) return e;
  }
  auto m = chunk_message(frame, video, chunk_size);
  ring_[next_] = m;
  next_ = (next_ + 1) % kSize;
  return m;
}

// ---- batches ----

void PlayerBatch::add(std::shared_ptr<const ChunkedMessage> m) {
  const uint8_t* h = m->heads.data();
  iov_.push_back({const_cast<uint8_t*>(h), m->first_len});
  const std::size_t cs = m->chunk_size;
  std::size_t n = std::min(cs, m->size);
  iov_.push_back({const_cast<uint8_t*>(m->body), n});
  for (std::size_t pos = n; pos < m->size; pos += n) {
    n = std::min(cs, m->size - pos);
    iov_.push_back({const_cast<uint8_t*>(h + m->first_len), m->cont_len});
    iov_.push_back({const_cast<uint8_t*>(m->body + pos), n});
  }
  keyframe_ = keyframe_ || m->keyframe;
  if (m->video) newest_video_ms_ = m->dts_ms;
  messages_.push_back(std::move(m));
}

void PlayerBatch::add(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (!bytes || bytes->empty()) return;
  iov_.push_back({const_cast<uint8_t*>(bytes->data()), bytes->size()});
  own_.push_back(std::move(bytes));
}

void PlayerBatch::clear() {
  iov_.clear();
  messages_.clear();
  own_.clear();
  first_ = 0;
  keyframe_ = false;
  sent_video_ms_ = newest_video_ms_;
}

// ---- holding under load ----

std::chrono::microseconds HoldRule::backstop() const {
  return window + std::min<std::chrono::microseconds>(video_interval / 2, std::chrono::milliseconds(20));
}

bool HoldRule::video_complete(int64_t newest_ms, int64_t sent_ms) const {
  if (window.count() <= 0) return true;
  if (newest_ms == INT64_MIN || newest_ms == sent_ms) return false;  // no new video held
  if (sent_ms == INT64_MIN || newest_ms < sent_ms) return true;     // first video, or time went back
  return std::chrono::milliseconds(newest_ms - sent_ms) + video_interval / 2 >= window;
}

// As few system calls as the kernel allows, straight from the caller: Asio's gathered write
// would cut one batch into sends of at most 64 pieces and take a scheduler round trip for each.
boost::system::error_code PlayerBatch::write_now(int fd, bool& done) {
  done = false;
  while (first_ < iov_.size()) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + first_;
    msg.msg_iovlen = std::min<std::size_t>(IOV_MAX, iov_.size() - first_);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return boost::system::error_code(errno, boost::system::system_category());
    }
    auto left = static_cast<std::size_t>(n);
    while (first_ < iov_.size() && left >= iov_[first_].iov_len) left -= iov_[first_++].iov_len;
    if (left > 0) {
      iov_[first_].iov_base = static_cast<uint8_t*>(iov_[first_].iov_base) + left;
      iov_[first_].iov_len -= left;
    }
  }
  clear();
  done = true;
  return {};
}

boost::asio::awaitable<boost::system::error_code> PlayerBatch::write_all(boost::asio::ip::tcp::socket& socket) {
  for (;;) {
    bool done = false;
    if (auto ec = write_now(socket.native_handle(), done)) co_return ec;
    if (done) co_return boost::system::error_code{};
    boost::system::error_code ec;
    co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

// ---- the pass of one stream on one event loop ----

// The settled players of one stream on one event loop (every session runs on a single loop
// thread, so no lock). One of them stands for all in waiting for the stream's next frame; then
// every one of them is served in one pass. A player leaves the pass when it has to wait for
// its socket, fails or sees its stream end, and goes on in its own coroutine.
class FanoutGroup : public std::enable_shared_from_this<FanoutGroup> {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<FanoutGroup>>;

  FanoutGroup(Map* map, std::string path, boost::asio::any_io_executor ex)
      : map_(map), path_(std::move(path)), ex_(ex), due_timer_(ex) {}

  static std::shared_ptr<FanoutGroup> join(const std::string& path, boost::asio::any_io_executor ex);
  void leave() {
    if (--players_ == 0) map_->erase(path_);  // the pass, if running, keeps the group alive
  }
  void park(RtmpPlayer& p) {
    if (p.index_ != SIZE_MAX) return;
    p.index_ = parked_.size();
    parked_.push_back(&p);
    next_due_ = Clock::time_point::min();
    oldest_sent_video_ms_ = INT64_MIN;
    if (!driving_) start_drive();
  }
  void unpark(RtmpPlayer& p) {
    if (p.index_ == SIZE_MAX) return;
    parked_[p.index_] = parked_.back();
    parked_[p.index_]->index_ = p.index_;
    parked_.pop_back();
    p.index_ = SIZE_MAX;
    // The wait stands for the parked players only: a player out of the pass may never see
    // another frame (its subscriber stopped, or it leaves the stream). Rather than cancel the
    // wait (an exception through every frame of it), a new wait takes over and the old one
    // ends unheard when it completes: the next frame, the subscriber's stop or the stream's end.
    if (waited_ == p.subscriber_.get()) {
      waited_ = nullptr;
      ++drive_gen_;
      driving_ = false;
      if (!parked_.empty()) start_drive();
    }
  }

  // The pace of the stream's video, from the frames its players read.
  void saw_video(int64_t dts_ms, bool keyframe) {
    if (newest_video_ms_ != INT64_MIN && dts_ms > newest_video_ms_ && dts_ms - newest_video_ms_ < kVideoJumpMs)
      video_interval_ = std::chrono::milliseconds(dts_ms - newest_video_ms_);
    if (newest_video_ms_ != INT64_MIN && dts_ms < newest_video_ms_ - kVideoJumpMs) newest_keyframe_ms_ = INT64_MIN;
    if (dts_ms > newest_video_ms_ || dts_ms < newest_video_ms_ - kVideoJumpMs) newest_video_ms_ = dts_ms;
    if (keyframe && dts_ms > newest_keyframe_ms_) newest_keyframe_ms_ = dts_ms;
  }
  std::chrono::microseconds video_interval() const { return video_interval_; }

  MessageCache cache;

 private:
  void start_drive() {
    driving_ = true;
    boost::asio::co_spawn(ex_, drive(shared_from_this(), drive_gen_), boost::asio::detached);
  }
  static boost::asio::awaitable<void> drive(std::shared_ptr<FanoutGroup> self, uint64_t gen);
  void pass();
  // Makes the timer fire by `next_due_`. An armed timer that fires earlier than needed is
  // left alone (it re-arms itself then), so a pass moves the timer only when the due time
  // comes nearer, and without held players there is no timer at all. A due time already
  // past arms nothing: those players had nothing to send, and the next frame serves them
  // (a timer would only spin while the stream is idle).
  void arm_due(Clock::time_point now);
  void on_due(const boost::system::error_code& ec);
  // Whether what the stream has shown since `p` last wrote may make it send now. A held player
  // is left alone otherwise: its frames wait in its subscription until it is.
  bool may_send(const RtmpPlayer& p, Clock::time_point now, const HoldRule& rule) const;

  Map* map_;
  std::string path_;
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer due_timer_;
  Clock::time_point timer_due_ = Clock::time_point::max();  // max while not armed
  std::vector<RtmpPlayer*> parked_;
  const ostrivel::sdk::SubscriberHandle* waited_ = nullptr;
  uint64_t drive_gen_ = 0;  // the wait of an older generation no longer stands for the pass
  // When the first parked player's window is over even without the video it waits for (held
  // players are left alone until then or until one of them holds a full window of video).
  Clock::time_point next_due_ = Clock::time_point::min();
  int64_t oldest_sent_video_ms_ = INT64_MIN;  // the parked players' least recent written video
  int64_t newest_video_ms_ = INT64_MIN;
  int64_t newest_keyframe_ms_ = INT64_MIN;
  std::chrono::microseconds video_interval_{0};
  std::size_t players_ = 0;
  bool driving_ = false;
};

namespace {
// Never freed: a session's frame may be destroyed with its loop, after the loop's thread ended.
// Every map stays listed in static storage, so it is reachable for the whole process (leak
// checkers do not take it for a leak).
FanoutGroup::Map* make_group_map() {
  static std::mutex mu;
  static auto* const all = new std::vector<FanoutGroup::Map*>();
  auto* map = new FanoutGroup::Map();
  std::lock_guard lock(mu);
  all->push_back(map);
  return map;
}
thread_local FanoutGroup::Map* t_groups = make_group_map();
}  // namespace

std::shared_ptr<FanoutGroup> FanoutGroup::join(const std::string& path, boost::asio::any_io_executor ex) {
  auto& g = (*t_groups)[path];
  if (!g) g = std::make_shared<FanoutGroup>(t_groups, path, ex);
  ++g->players_;
  return g;
}

boost::asio::awaitable<void> FanoutGroup::drive(std::shared_ptr<FanoutGroup> self, uint64_t gen) {
  // One wait per frame and nothing else: held players' windows end on the group's timer.
  while (self->drive_gen_ == gen && !self->parked_.empty()) {
    auto sub = self->parked_.front()->subscriber_;
    self->waited_ = sub.get();
    auto w = sub->wait_for_data();
    auto r = co_await std::move(w);
    if (self->drive_gen_ != gen) co_return;  // the player waited for left; another wait took over
    self->waited_ = nullptr;
    if (!r) {
      // The stream is gone for this subscriber; its player ends by itself. Every other player
      // finds out the same way when the wait stands for it.
      for (RtmpPlayer* p : self->parked_) {
        if (p->subscriber_ == sub) {
          p->wake(RtmpPlayer::Wake::Ended);
          break;
        }
      }
      continue;
    }
    self->pass();
  }
  if (self->drive_gen_ == gen) self->driving_ = false;
}

void FanoutGroup::arm_due(Clock::time_point now) {
  if (next_due_ == Clock::time_point::max() || next_due_ <= now) return;
  if (timer_due_ <= next_due_) return;
  timer_due_ = next_due_;
  due_timer_.expires_at(next_due_);  // a wait armed for later completes as cancelled
  due_timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->on_due(ec); });
}

void FanoutGroup::on_due(const boost::system::error_code& ec) {
  if (ec) return;  // re-armed for sooner: the newer wait stands
  timer_due_ = Clock::time_point::max();
  if (next_due_ == Clock::time_point::max()) return;  // nobody held now
  // Held players send when their window is over, whether or not a frame arrives then.
  const auto now = Clock::now();
  if (now + kPassSlack < next_due_) arm_due(now);
  else pass();
}

bool FanoutGroup::may_send(const RtmpPlayer& p, Clock::time_point now, const HoldRule& rule) const {
  if (rule.window.count() <= 0) return true;
  const int64_t sent = p.batch_.sent_video_ms();
  if (sent == INT64_MIN || newest_keyframe_ms_ > sent || newest_video_ms_ < sent) return true;
  return rule.video_complete(newest_video_ms_, sent) || now + kPassSlack >= p.last_send_ + rule.backstop();
}

void FanoutGroup::pass() {
  if (parked_.empty()) return;  // the last one left while the wait completed
  const auto now = Clock::now();
  const HoldRule rule{gather_window(), video_interval_};
  if (rule.window.count() > 0 && now + kPassSlack < next_due_) {
    // Nobody's window is over: only a new keyframe, or the video frame that completes the
    // window of the player that sent longest ago, makes anyone send now. The player waited
    // for reads as far as the others do, so it sees that frame when they would.
    RtmpPlayer* first = parked_.front();
    first->collect();
    if (!first->batch_.has_keyframe() && !rule.video_complete(newest_video_ms_, oldest_sent_video_ms_)) return;
  }
  next_due_ = Clock::time_point::max();
  oldest_sent_video_ms_ = INT64_MAX;
  for (std::size_t i = 0; i < parked_.size();) {
    RtmpPlayer* p = parked_[i];
    if (!may_send(*p, now, rule) || p->serve(now, rule)) {
      if (rule.window.count() > 0) next_due_ = std::min(next_due_, p->last_send_ + rule.backstop());
      oldest_sent_video_ms_ = std::min(oldest_sent_video_ms_, p->batch_.sent_video_ms());
      ++i;
      continue;
    }
    p->wake(p->wake_);  // takes it out of the list: the same index now holds another player
  }
  arm_due(now);
}

// ---- players ----

RtmpPlayer::RtmpPlayer(std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber,
                       boost::asio::ip::tcp::socket& socket, uint32_t chunk_size, uint64_t session_id,
                       const std::string& stream_path)
    : subscriber_(std::move(subscriber)),
      socket_(socket),
      chunk_size_(chunk_size == 0 ? 1 : chunk_size),
      id_(session_id),
      group_(FanoutGroup::join(stream_path, socket.get_executor())),
      parked_(socket.get_executor()) {}

RtmpPlayer::~RtmpPlayer() {
  group_->unpark(*this);
  group_->leave();
}

void RtmpPlayer::wake(Wake why) {
  wake_ = why;
  group_->unpark(*this);
  parked_.cancel();
}

void RtmpPlayer::abort() {
  if (index_ != SIZE_MAX) wake(Wake::Stopped);
}

void RtmpPlayer::expect_late_headers(bool video, bool audio, LateHeaderSource source) {
  video_header_missing_ = video;
  audio_header_missing_ = audio;
  late_headers_ = std::move(source);
}

void RtmpPlayer::collect(bool final) {
  videos_.clear();
  audios_.clear();
  for (;;) {
    auto v = subscriber_->read_video();
    if (!v || !*v) break;
    const auto& fr = *v;
    auto codec = fr->video_config ? fr->video_config->codec : VideoCodec::H264;
    if (codec != VideoCodec::H264 && codec != VideoCodec::H265 && codec != VideoCodec::AV1) {
      if (!warned_codec_) {
        warned_codec_ = true;
        log.warn("Session {}: Skipping incompatible video codec (VP8/VP9). RTMP requires H.264/H.265.", id_);
      }
      continue;
    }
    videos_.push_back(std::move(*v));
  }
  for (;;) {
    auto a = subscriber_->read_audio();
    if (!a) break;
    // Audio RTMP cannot carry is left out rather than sent under another codec's flags.
    const auto codec = a->audio_config ? a->audio_config->codec : AudioCodec::AAC;
    if (codec != AudioCodec::AAC && codec != AudioCodec::MP3 && codec != AudioCodec::PCMA &&
        codec != AudioCodec::PCMU) {
      if (!warned_audio_) {
        warned_audio_ = true;
        log.warn("Session {}: Leaving out {} audio, which RTMP cannot carry", id_, ostrivel::codec::to_string(codec));
      }
      continue;
    }
    audios_.push_back(std::move(a));
  }
  const bool need_video = video_header_missing_ && !videos_.empty();
  const bool need_aac = audio_header_missing_ && !audios_.empty() &&
                        (!audios_.front()->audio_config || audios_.front()->audio_config->codec == AudioCodec::AAC);
  if ((need_video || need_aac) && late_headers_) {
    auto h = late_headers_(need_video, need_aac);
    batch_.add(std::move(h.bytes));
    video_header_missing_ = !h.video;
    audio_header_missing_ = !h.audio;
  }
  // Both tracks in timestamp order (video by decoding time), also after the backlog: players
  // with bounded demuxer queues stall when a run of one track comes first, and judge lip sync
  // by these stamps.
  const auto now = Clock::now();
  for (auto& v : videos_) {
    const auto ms = v->dts.as_millis();
    order_.push(ostrivel::sdk::TrackKind::Video, ms, std::move(v), now);
  }
  for (auto& a : audios_) {
    const auto ms = a->pts.as_millis();
    order_.push(ostrivel::sdk::TrackKind::Audio, ms, std::move(a), now);
  }
  videos_.clear();
  audios_.clear();
  auto& cache = group_->cache;
  auto send = [&](ostrivel::sdk::TrackKind kind, ostrivel::sdk::FramePtr f) {
    if (kind == ostrivel::sdk::TrackKind::Video) {
      auto m = cache.get(f, true, chunk_size_);
      group_->saw_video(m->dts_ms, m->keyframe);
      batch_.add(std::move(m));
    } else {
      batch_.add(cache.get(f, false, chunk_size_));
    }
  };
  if (final) order_.drain(send);
  else order_.release(now, send);
}

bool RtmpPlayer::serve(Clock::time_point now, const HoldRule& rule) {
  if (subscriber_->is_closed()) {
    wake_ = Wake::Stopped;
    return false;
  }
  collect();
  if (batch_.empty()) return true;
  // Under load, a settled player's sends are spaced by the window and carry everything that
  // became ready meanwhile: far fewer, larger sends for the same media. A keyframe never waits.
  if (rule.window.count() > 0 && !batch_.has_keyframe() &&
      !rule.video_complete(batch_.newest_video_ms(), batch_.sent_video_ms()) &&
      now + kPassSlack < last_send_ + rule.backstop())
    return true;
  bool done = false;
  if (auto ec = batch_.write_now(socket_.native_handle(), done)) {
    failure_ = ec;
    wake_ = Wake::Failed;
    return false;
  }
  last_send_ = now;
  if (!done) {
    wake_ = Wake::Write;
    return false;
  }
  return true;
}

boost::asio::awaitable<Result<PlayEnd, RtmpError>> RtmpPlayer::run() {
  PlayingCount playing;
  const auto started = Clock::now();
  // A new player sends by itself: nothing it gets in its first second waits for anyone.
  for (;;) {
    if (subscriber_->is_closed()) co_return PlayEnd::Stopped;
    collect();
    if (!batch_.empty()) {
      if (auto ec = co_await batch_.write_all(socket_)) co_return Err{RtmpError::io(ec)};
      last_send_ = Clock::now();
      continue;  // more may have arrived while writing
    }
    if (Clock::now() - started >= kFastStart) break;
    auto w = subscriber_->wait_for_data();
    auto ok = co_await std::move(w);
    if (!ok) {
      collect(true);
      if (auto ec = co_await batch_.write_all(socket_)) co_return Err{RtmpError::io(ec)};
      co_return PlayEnd::StreamEnded;
    }
  }
  // Then its loop's pass serves it, and it only wakes when it has to go on by itself.
  for (;;) {
    wake_ = Wake::None;
    parked_.expires_at(Clock::time_point::max());
    group_->park(*this);
    boost::system::error_code ignore;
    co_await parked_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignore));
    group_->unpark(*this);
    switch (wake_) {
      case Wake::Write:
        if (auto ec = co_await batch_.write_all(socket_)) co_return Err{RtmpError::io(ec)};
        last_send_ = Clock::now();
        break;
      case Wake::Failed:
        co_return Err{RtmpError::io(failure_)};
      case Wake::Ended:
        // What was written before the end still goes out.
        collect(true);
        if (auto ec = co_await batch_.write_all(socket_)) co_return Err{RtmpError::io(ec)};
        co_return PlayEnd::StreamEnded;
      case Wake::Stopped:
      case Wake::None:
        co_return PlayEnd::Stopped;
    }
  }
}

}  // namespace plugin_rtmp
