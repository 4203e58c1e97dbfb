#include "fanout/member.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrivel::fanout {
namespace {

// Live players of this process, whatever their protocol: the window follows their count.
std::atomic<int> g_playing{0};
// Below kGatherFrom players nothing is held; from there the window grows to kGatherFew at
// kGatherFewAt players, stays there up to kGatherMany players, then grows with the count
// (kGatherStepUs per player past 150) up to kGatherMax, reached at about 700 players: from some
// hundreds of players on, the kernel's work per send is most of the cost, and fewer, larger
// sends are worth the added wait. The window stops at three video frames at 30 fps: a player
// then sees at most about 100 ms between two video frames (at 150 ms, five frames a send, the
// gap at a player reached 175-185 ms).
constexpr int kGatherFrom = 16;
constexpr int kGatherFewAt = 100;
constexpr auto kGatherFew = std::chrono::milliseconds(50);
constexpr int kGatherMany = 200;
constexpr auto kGatherMax = std::chrono::milliseconds(100);
constexpr int kGatherStepUs = 177;
// Timestamps further apart than this between consecutive video frames are a jump, not a pace.
constexpr int64_t kVideoJumpMs = 1000;
// A new player sends by itself, as soon as frames are ready, for this long: its backlog and
// the frames that follow it go out unheld, then it joins the pass.
constexpr auto kFastStart = std::chrono::milliseconds(250);
// A pass of fewer members than this rests between the frames that cannot complete a held
// batch; a larger one costs more than its wake-ups, and measured no cheaper resting.
constexpr std::size_t kRestBelow = 128;
// A send due this close after a pass goes with it rather than on its own wake-up.
constexpr auto kPassSlack = std::chrono::milliseconds(2);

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

}  // namespace

std::chrono::microseconds gather_window_for(int n) {
  using std::chrono::microseconds;
  if (n < kGatherFrom) return microseconds(0);
  if (n < kGatherMany) {
    const auto ramp = microseconds(kGatherFew) * std::min(n, kGatherFewAt) / kGatherFewAt;
    return ramp;
  }
  return std::clamp<microseconds>(microseconds((n - 150) * kGatherStepUs), kGatherFew, kGatherMax);
}

std::chrono::microseconds gather_window() {
  if (gather_off()) return std::chrono::microseconds(0);
  return gather_window_for(g_playing.load(std::memory_order_relaxed));
}

std::chrono::microseconds HoldRule::backstop() const {
  // The frame that completes the window comes up to one interval after it.
  return window + video_interval +
         std::min<std::chrono::microseconds>(video_interval / 2, std::chrono::milliseconds(20));
}

std::chrono::microseconds HoldRule::longest_hold(bool fresh) const {
  using std::chrono::microseconds;
  if (!fresh) return backstop();
  if (window.count() <= 0) return microseconds(0);
  microseconds due = window;
  if (video_interval.count() > 0) {
    // Frame timestamps are whole milliseconds: three frames at 30 fps may span 99 or 100 ms.
    const auto need = window - video_interval / 4;
    const auto frames = (need + video_interval - microseconds(1)) / video_interval;
    due = std::max(due, frames * video_interval);
  }
  return std::min(due + std::max(window / 10, video_interval / 4), backstop());
}

bool HoldRule::video_complete(int64_t newest_ms, int64_t sent_ms) const {
  if (window.count() <= 0) return true;
  if (newest_ms == INT64_MIN || newest_ms == sent_ms) return false;  // no new video held
  if (sent_ms == INT64_MIN || newest_ms < sent_ms) return true;     // first video, or time went back
  return std::chrono::milliseconds(newest_ms - sent_ms) >= window;
}

std::chrono::microseconds HoldRule::quiet_after(int64_t newest_ms, int64_t sent_ms) const {
  using std::chrono::microseconds;
  if (window.count() <= 0 || video_interval.count() <= 0) return microseconds(0);
  if (newest_ms == INT64_MIN || sent_ms == INT64_MIN || newest_ms < sent_ms) return microseconds(0);
  const auto need = std::chrono::milliseconds(sent_ms - newest_ms) + window;  // still to come
  if (need <= video_interval) return microseconds(0);
  const auto frames = (need + video_interval - microseconds(1)) / video_interval;  // the last one completes it
  return std::min<microseconds>(frames * video_interval - video_interval / 4, window);
}

// ---- the pass of one stream on one event loop ----

// The settled members of one stream on one event loop (every session runs on a single loop
// thread, so no lock). One of them stands for all in waiting for the stream's next frame; then
// every one of them is served in one pass. A member leaves the pass when it has to wait for
// its socket, fails or sees its stream end, and goes on in its own coroutine.
class FanoutGroup : public std::enable_shared_from_this<FanoutGroup> {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<FanoutGroup>>;

  FanoutGroup(Map* map, std::string key, boost::asio::any_io_executor ex)
      : map_(map), key_(std::move(key)), ex_(ex), due_timer_(ex), rest_timer_(ex) {}

  static std::shared_ptr<FanoutGroup> join(const std::string& key, boost::asio::any_io_executor ex);
  void leave() {
    if (--members_ == 0) map_->erase(key_);  // the pass, if running, keeps the group alive
  }
  void park(FanoutMember& p) {
    if (p.index_ != SIZE_MAX) return;
    p.index_ = parked_.size();
    parked_.push_back(&p);
    next_due_ = Clock::time_point::min();
    oldest_sent_video_ms_ = INT64_MIN;
    first_send_ = Clock::time_point::min();
    if (!driving_) start_drive();
  }
  void unpark(FanoutMember& p) {
    if (p.index_ == SIZE_MAX) return;
    parked_[p.index_] = parked_.back();
    parked_[p.index_]->index_ = p.index_;
    parked_.pop_back();
    p.index_ = SIZE_MAX;
    // The wait stands for the parked members only: a member out of the pass may never see
    // another frame (its source stopped, or it leaves the stream). Rather than cancel the
    // wait (an exception through every frame of it), a new wait takes over and the old one
    // ends unheard when it completes: the next frame, the source's stop or the stream's end.
    if (waited_ == &p) {
      waited_ = nullptr;
      ++drive_gen_;
      driving_ = false;
      if (!parked_.empty()) start_drive();
    }
  }

  // The pace of the stream's video, from the frames its members read.
  void saw_video(int64_t dts_ms, bool keyframe) {
    if (newest_video_ms_ != INT64_MIN && dts_ms > newest_video_ms_ && dts_ms - newest_video_ms_ < kVideoJumpMs)
      video_interval_ = std::chrono::milliseconds(dts_ms - newest_video_ms_);
    if (newest_video_ms_ != INT64_MIN && dts_ms < newest_video_ms_ - kVideoJumpMs) newest_keyframe_ms_ = INT64_MIN;
    if (dts_ms > newest_video_ms_ || dts_ms < newest_video_ms_ - kVideoJumpMs) {
      newest_video_ms_ = dts_ms;
      newest_video_at_ = Clock::now();
    }
    if (keyframe && dts_ms > newest_keyframe_ms_) newest_keyframe_ms_ = dts_ms;
  }
  std::chrono::microseconds video_interval() const { return video_interval_; }
  uint64_t passes() const { return passes_; }

  std::shared_ptr<void> state;

 private:
  void start_drive() {
    driving_ = true;
    boost::asio::co_spawn(ex_, drive(shared_from_this(), drive_gen_), boost::asio::detached);
  }
  static boost::asio::awaitable<void> drive(std::shared_ptr<FanoutGroup> self, uint64_t gen);
  // Serves the parked members; false when nobody's window was over, so nobody was served.
  bool pass();
  // Makes the timer fire by `next_due_`. An armed timer that fires earlier than needed is
  // left alone (it re-arms itself then), so a pass moves the timer only when the due time
  // comes nearer, and without held members there is no timer at all. A due time already
  // past arms nothing: those members had nothing to send, and the next frame serves them
  // (a timer would only spin while the stream is idle).
  void arm_due(Clock::time_point now);
  // Until when the pass may rest rather than wake for each frame: no frame before then can
  // make a held member send on video grounds.
  Clock::time_point quiet_until() const;
  void on_due(const boost::system::error_code& ec);
  // Whether what the stream has shown since `p` last wrote may make it send now. A held member
  // is left alone otherwise: its frames wait in its source until it is.
  bool may_send(const FanoutMember& p, Clock::time_point now, const HoldRule& rule) const;

  Map* map_;
  std::string key_;
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer due_timer_;
  boost::asio::steady_timer rest_timer_;
  Clock::time_point timer_due_ = Clock::time_point::max();  // max while not armed
  std::vector<FanoutMember*> parked_;
  const FanoutMember* waited_ = nullptr;
  uint64_t drive_gen_ = 0;  // the wait of an older generation no longer stands for the pass
  uint64_t passes_ = 0;     // passes begun so far
  // When the first parked member's window is over even without the video it waits for (held
  // members are left alone until then or until one of them holds a full window of video).
  Clock::time_point next_due_ = Clock::time_point::min();
  int64_t oldest_sent_video_ms_ = INT64_MIN;  // the parked members' least recent written video
  Clock::time_point first_send_ = Clock::time_point::min();  // the parked members' least recent send
  int64_t newest_video_ms_ = INT64_MIN;
  Clock::time_point newest_video_at_{};  // when a member first read it
  int64_t newest_keyframe_ms_ = INT64_MIN;
  std::chrono::microseconds video_interval_{0};
  std::size_t members_ = 0;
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

std::shared_ptr<FanoutGroup> FanoutGroup::join(const std::string& key, boost::asio::any_io_executor ex) {
  auto& g = (*t_groups)[key];
  if (!g) g = std::make_shared<FanoutGroup>(t_groups, key, ex);
  ++g->members_;
  return g;
}

boost::asio::awaitable<void> FanoutGroup::drive(std::shared_ptr<FanoutGroup> self, uint64_t gen) {
  // One wait per frame and nothing else: held members' windows end on the group's timer.
  bool rested = false;
  while (self->drive_gen_ == gen && !self->parked_.empty()) {
    FanoutMember* m = self->parked_.front();
    self->waited_ = m;
    auto w = m->wait_source();
    const bool more = co_await std::move(w);
    if (self->drive_gen_ != gen) co_return;  // the member waited for left; another wait took over
    self->waited_ = nullptr;
    if (!more) {
      // The stream is gone for this member (still parked: it would have ended this wait
      // otherwise); it ends by itself. Every other member finds out the same way when the
      // wait stands for it.
      m->wake(FanoutMember::Wake::Ended);
      continue;
    }
    const bool served = self->pass();
    // Until the frame that can complete a held batch is due, the frames before it would only
    // join held batches: after a pass that served its members, a pass of a few members (whose
    // cost is mostly the wake-up itself) rests rather than waking for each of them (the held members' backstop still ends on the due timer, and
    // what came meanwhile is read at once after). Never twice in a row: what is read after a
    // rest came earlier than it was seen, and the next rest is reckoned from a frame seen as
    // it came.
    const auto quiet = served && !rested ? self->quiet_until() : Clock::time_point::min();
    rested = false;
    if (quiet > Clock::now()) {
      self->rest_timer_.expires_at(quiet);
      boost::system::error_code ignore;
      co_await self->rest_timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignore));
      if (self->drive_gen_ != gen) co_return;
      rested = true;
    }
  }
  if (self->drive_gen_ == gen) self->driving_ = false;
}

Clock::time_point FanoutGroup::quiet_until() const {
  if (parked_.empty() || parked_.size() >= kRestBelow || newest_video_at_ == Clock::time_point{})
    return Clock::time_point::min();
  const HoldRule rule{gather_window(), video_interval_};
  return newest_video_at_ + rule.quiet_after(newest_video_ms_, oldest_sent_video_ms_);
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
  // Held members send when their window is over, whether or not a frame arrives then.
  const auto now = Clock::now();
  if (now + kPassSlack < next_due_) arm_due(now);
  else pass();
}

bool FanoutGroup::may_send(const FanoutMember& p, Clock::time_point now, const HoldRule& rule) const {
  if (rule.window.count() <= 0) return true;
  const int64_t sent = p.batch_.sent_video_ms();
  if (sent == INT64_MIN || newest_keyframe_ms_ > sent || newest_video_ms_ < sent) return true;
  return rule.video_complete(newest_video_ms_, sent) ||
         now + kPassSlack >= p.last_send_ + rule.longest_hold(newest_video_ms_ > sent);
}

bool FanoutGroup::pass() {
  if (parked_.empty()) return false;  // the last one left while the wait completed
  ++passes_;
  const auto now = Clock::now();
  const HoldRule rule{gather_window(), video_interval_};
  if (rule.window.count() > 0 && now + kPassSlack < next_due_) {
    // Nobody's window is over: only a new keyframe, or the video frame that completes the
    // window of the member that sent longest ago, makes anyone send now. The member waited
    // for reads as far as the others do, so it sees that frame when they would.
    FanoutMember* first = parked_.front();
    first->collect(false);
    if (!first->batch_.has_keyframe() && !rule.video_complete(newest_video_ms_, oldest_sent_video_ms_)) {
      // Video not written yet is ready now: whoever sent longest ago sends it no later than
      // about a window after that send, even if the frame that completes the window is late.
      if (newest_video_ms_ > oldest_sent_video_ms_ && first_send_ != Clock::time_point::min() &&
          first_send_ != Clock::time_point::max())
        next_due_ = std::min(next_due_, first_send_ + rule.longest_hold(true));
      if (now + kPassSlack < next_due_) {
        arm_due(now);
        return false;
      }
    }
  }
  next_due_ = Clock::time_point::max();
  oldest_sent_video_ms_ = INT64_MAX;
  first_send_ = Clock::time_point::max();
  for (std::size_t i = 0; i < parked_.size();) {
    FanoutMember* p = parked_[i];
    if (!may_send(*p, now, rule) || p->serve(now, rule)) {
      const int64_t sent = p->batch_.sent_video_ms();
      if (rule.window.count() > 0)
        next_due_ = std::min(next_due_, p->last_send_ + rule.longest_hold(newest_video_ms_ > sent));
      oldest_sent_video_ms_ = std::min(oldest_sent_video_ms_, sent);
      first_send_ = std::min(first_send_, p->last_send_);
      ++i;
      continue;
    }
    p->wake(p->wake_);  // takes it out of the list: the same index now holds another member
  }
  arm_due(now);
  return true;
}

// ---- members ----

FanoutMember::FanoutMember(const std::string& key, boost::asio::ip::tcp::socket& socket,
                           std::chrono::milliseconds write_timeout)
    : socket_(socket),
      write_timeout_(write_timeout),
      group_(FanoutGroup::join(key, socket.get_executor())),
      parked_(socket.get_executor()) {}

FanoutMember::~FanoutMember() {
  group_->unpark(*this);
  group_->leave();
}

std::shared_ptr<void>& FanoutMember::group_state() { return group_->state; }

uint64_t FanoutMember::pass_serial() const { return group_->passes(); }

void FanoutMember::saw_video(int64_t dts_ms, bool keyframe) { group_->saw_video(dts_ms, keyframe); }

void FanoutMember::wake(Wake why) {
  wake_ = why;
  group_->unpark(*this);
  parked_.cancel();
}

void FanoutMember::abort() {
  if (index_ != SIZE_MAX) wake(Wake::Stopped);
}

bool FanoutMember::serve(Clock::time_point now, const HoldRule& rule) {
  // A stopped source is noticed within a few passes: asking every pass is a visit to memory of
  // its own for each member, which nothing else in the pass touches.
  if ((serves_++ & 7) == 0 && source_closed()) {
    wake_ = Wake::Stopped;
    return false;
  }
  collect(false);
  if (batch_.empty()) return true;
  // Under load, a settled member's sends are spaced by the window and carry everything that
  // became ready meanwhile: far fewer, larger sends for the same media. A keyframe read never waits
  // (one that comes while a small pass rests is read when the rest ends, within the window).
  if (rule.window.count() > 0 && !batch_.has_keyframe() &&
      !rule.video_complete(batch_.newest_video_ms(), batch_.sent_video_ms()) &&
      now + kPassSlack < last_send_ + rule.longest_hold(batch_.newest_video_ms() != batch_.sent_video_ms()))
    return true;
  bool done = false;
  if (auto ec = batch_.write_now(socket_.native_handle(), done)) {
    failure_ = ec;
    wake_ = Wake::Failed;
    return false;
  }
  last_send_ = now;
  set_behind(!done);
  if (!done) {
    wake_ = Wake::Write;
    return false;
  }
  return true;
}

boost::asio::awaitable<boost::system::error_code> FanoutMember::write_out() {
  bool done = false;
  if (auto ec = batch_.write_now(socket_.native_handle(), done)) co_return ec;
  if (!done) {
    set_behind(true);
    if (auto ec = co_await batch_.write_all(socket_, write_timeout_)) co_return ec;
  }
  set_behind(false);
  co_return boost::system::error_code{};
}

boost::asio::awaitable<PlayOutcome> FanoutMember::play() {
  PlayingCount playing;
  const auto started = Clock::now();
  auto failed = [](boost::system::error_code ec) { return PlayOutcome{PlayEnd::Stopped, ec}; };
  // A new member sends by itself: nothing it gets in its first moments waits for anyone.
  for (;;) {
    if (source_closed()) co_return PlayOutcome{};
    collect(false);
    if (!batch_.empty()) {
      if (auto ec = co_await write_out()) co_return failed(ec);
      last_send_ = Clock::now();
      continue;  // more may have arrived while writing
    }
    if (Clock::now() - started >= kFastStart) break;
    auto w = wait_source();
    const bool more = co_await std::move(w);
    if (!more) {
      collect(true);
      if (auto ec = co_await write_out()) co_return failed(ec);
      co_return PlayOutcome{PlayEnd::StreamEnded, {}};
    }
  }
  // Then its loop's pass serves it, and it only wakes when it has to go on by itself.
  for (;;) {
    wake_ = Wake::None;
    parked_.expires_at(Clock::time_point::max());
    group_->park(*this);
    // Parking may start the group's wait, which runs at once here and may find frames ready:
    // its pass can wake this member before it waits.
    if (wake_ == Wake::None) {
      boost::system::error_code ignore;
      co_await parked_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignore));
    }
    group_->unpark(*this);
    switch (wake_) {
      case Wake::Write:
        if (auto ec = co_await batch_.write_all(socket_, write_timeout_)) co_return failed(ec);
        set_behind(false);
        last_send_ = Clock::now();
        break;
      case Wake::Failed:
        co_return failed(failure_);
      case Wake::Ended:
        // What was written before the end still goes out.
        collect(true);
        if (auto ec = co_await write_out()) co_return failed(ec);
        co_return PlayOutcome{PlayEnd::StreamEnded, {}};
      case Wake::Stopped:
      case Wake::None:
        co_return PlayOutcome{};
    }
  }
}

}  // namespace ostrivel::fanout
