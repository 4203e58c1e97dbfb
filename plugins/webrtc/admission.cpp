#include "webrtc/admission.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/log.hpp"
#include "sdk/network/source_key.hpp"

namespace plugin_webrtc {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
const ostrivel::Logger log{"plugin_webrtc::plugin"};
constexpr std::chrono::seconds kRefusalLogEvery{10};
// A viewer's place is kept this long by each sample that finds its media going out (samples
// come every two seconds).
constexpr std::chrono::seconds kViewerKept{10};

// A tenth of the bound unless configured, so that nine other addresses still find room however
// one behaves; never more than the bound itself.
std::size_t share_of(std::size_t bound, std::size_t configured) {
  const std::size_t share = configured ? configured : bound / 10;
  return std::clamp<std::size_t>(share, 1, std::max<std::size_t>(1, bound));
}

}  // namespace

SessionTicket::~SessionTicket() {
  owner_->places_.release(place_);
  owner_->left(source_, pending_.load());
}

void SessionTicket::established() {
  if (pending_.exchange(false)) owner_->settled(source_);
}

void SessionTicket::hold_place(std::function<void()> close) {
  if (source_.empty() || place_) return;
  place_ = owner_->places_.hold(source_, std::move(close));
}

void SessionTicket::moved(std::uint64_t bytes, bool publisher) {
  if (!place_) return;
  // A publisher by its media's rate; a viewer while what it is sent goes out (the transport
  // sends only while its peer keeps consenting to it).
  if (publisher) place_->earn(bytes);
  else if (bytes > 0) place_->busy_for(kViewerKept);
}

SessionAdmission::SessionAdmission(SessionLimits limits, asio::any_io_executor executor)
    : limits_(limits),
      per_address_(share_of(limits.max_sessions, limits.max_per_address)),
      pending_per_address_(share_of(limits.max_pending, limits.max_pending_per_address)),
      executor_(std::move(executor)),
      places_(ostrivel::sdk::network::EarnedPlaces::Texts{"WebRTC", log}, limits.keep),
      refusals_(1, kRefusalLogEvery) {}

struct SessionAdmission::Waiter {
  Waiter(const asio::any_io_executor& ex, std::string k) : timer(ex), key(std::move(k)) {}
  asio::steady_timer timer;  // cancelled when a place is handed over
  std::string key;           // its address's share
  bool granted = false;      // under the admission's lock
};

// Places free in all are handed to the waiting offers as they come free (grant_locked), so while
// one is free every offer still waiting is held by its own address's share: a new offer that
// finds one passes nobody it should not, and keeps behind its own address's waiting offers.
SessionAdmission::Step SessionAdmission::take_locked(const std::string& key, bool may_wait, Refusal& why) {
  if (sessions_ + waiters_.size() >= limits_.max_sessions) {
    // Full: the address holding the most gives its oldest session that keeps no media going, for
    // an offer that would then be taken (its address within its share, a setting-up place free
    // or a wait for one allowed). The session closing is the offer's place until it is gone.
    auto found = key.empty() ? by_source_.end() : by_source_.find(key);
    const Held mine = found == by_source_.end() ? Held{} : found->second;
    const bool would_go_on =
        !key.empty() && mine.sessions + mine.waiting < per_address_ &&
        ((pending_ < limits_.max_pending && mine.pending < pending_per_address_ && mine.waiting == 0) ||
         (may_wait && limits_.pending_wait.count() > 0));
    if (!would_go_on || !places_.give_way_to(key)) {
      why = Refusal::Full;
      return Step::Refuse;
    }
  }
  Held* mine = nullptr;
  if (!key.empty()) {
    mine = &by_source_[key];
    if (mine->sessions + mine->waiting >= per_address_) {
      if (mine->sessions + mine->waiting == 0) by_source_.erase(key);
      why = Refusal::Share;
      return Step::Refuse;
    }
  }
  const bool own_room = !mine || (mine->pending < pending_per_address_ && mine->waiting == 0);
  if (pending_ < limits_.max_pending && own_room) {
    ++sessions_;
    ++pending_;
    if (mine) ++mine->sessions, ++mine->pending;
    return Step::Admit;
  }
  if (may_wait && limits_.pending_wait.count() > 0) {
    if (mine) ++mine->waiting;
    return Step::Wait;
  }
  if (mine && mine->sessions + mine->waiting == 0) by_source_.erase(key);
  why = Refusal::Pending;
  return Step::Refuse;
}

void SessionAdmission::log_share(const std::string& key, std::string_view source) {
  if (!share_lines_.first(key, "share")) return;
  log.warn("WebRTC session share of {} per address reached ({} connecting at most), turning away the offer from {} "
           "with 503",
           per_address_, pending_per_address_, source);
}

SessionAdmission::Held SessionAdmission::held_by(std::string_view source) const {
  const auto key = ostrivel::sdk::network::source_share_key(source);
  std::lock_guard lk(mu_);
  auto it = by_source_.find(key);
  return it == by_source_.end() ? Held{} : it->second;
}

// Counts a refusal; the figures for its line when one is due (one per ten seconds at most,
// however many offers a flood sends).
SessionAdmission::Refusal SessionAdmission::refuse_locked(Refusal why, std::size_t& refused, std::size_t& sessions,
                                                          std::size_t& pending) {
  if (const auto v = refusals_.take(); v.log) {
    refused = v.held_back + 1;
    sessions = sessions_;
    pending = pending_;
  }
  return why;
}

ostrivel::Result<std::shared_ptr<SessionTicket>, SessionAdmission::Refusal> SessionAdmission::admit(
    std::string_view source) {
  std::string key = source.empty() ? std::string() : ostrivel::sdk::network::source_share_key(source);
  std::size_t sessions = 0, pending = 0, refused = 0;
  Refusal why = Refusal::Pending;
  {
    std::lock_guard lk(mu_);
    if (take_locked(key, false, why) == Step::Admit) return std::make_shared<SessionTicket>(shared_from_this(), key);
    if (why != Refusal::Share) refuse_locked(why, refused, sessions, pending);
  }
  if (why == Refusal::Share) log_share(key, source);
  if (refused) log_refusals(refused, sessions, pending);
  return ostrivel::Err{why};
}

asio::awaitable<ostrivel::Result<std::shared_ptr<SessionTicket>, SessionAdmission::Refusal>>
SessionAdmission::admit_waiting(std::string source) {
  auto self = shared_from_this();
  std::string key = source.empty() ? std::string() : ostrivel::sdk::network::source_share_key(source);
  const auto coro_executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  std::size_t sessions = 0, pending = 0, refused = 0;
  Refusal why = Refusal::Pending;
  {
    std::lock_guard lk(mu_);
    switch (take_locked(key, true, why)) {
      case Step::Admit:
        co_return std::make_shared<SessionTicket>(self, key);
      case Step::Wait:
        waiter = std::make_shared<Waiter>(coro_executor, key);
        waiter->timer.expires_after(limits_.pending_wait);
        waiters_.push_back(waiter);
        break;
      case Step::Refuse:
        if (why != Refusal::Share) refuse_locked(why, refused, sessions, pending);
        break;
    }
  }
  if (!waiter) {
    if (why == Refusal::Share) log_share(key, source);
    if (refused) log_refusals(refused, sessions, pending);
    co_return ostrivel::Err{why};
  }
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lk(mu_);
    if (waiter->granted) co_return std::make_shared<SessionTicket>(self, key);
    std::erase(waiters_, waiter);
    if (!key.empty()) {
      auto it = by_source_.find(key);
      if (it != by_source_.end()) {
        --it->second.waiting;
        if (it->second == Held{}) by_source_.erase(it);
      }
    }
    refuse_locked(Refusal::Pending, refused, sessions, pending);
  }
  if (refused) log_refusals(refused, sessions, pending);
  co_return ostrivel::Err{Refusal::Pending};
}

void SessionAdmission::grant_locked() {
  for (auto it = waiters_.begin();
       it != waiters_.end() && pending_ < limits_.max_pending && sessions_ < limits_.max_sessions;) {
    Held* mine = nullptr;
    if (!(*it)->key.empty()) {
      auto found = by_source_.find((*it)->key);
      if (found != by_source_.end()) mine = &found->second;
    }
    // Its address holds its share of setting-up places: the offers behind it go first.
    if (mine && mine->pending >= pending_per_address_) {
      ++it;
      continue;
    }
    auto w = std::move(*it);
    it = waiters_.erase(it);
    w->granted = true;
    ++sessions_;
    ++pending_;
    if (mine) --mine->waiting, ++mine->sessions, ++mine->pending;
    // The timer belongs to the waiting offer's executor.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

std::size_t SessionAdmission::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void SessionAdmission::log_refusals(std::size_t refused, std::size_t sessions, std::size_t pending) const {
  log.warn("WebRTC turned away {} offer(s) with 503: {} sessions, {} not yet connected (max_sessions {}, "
           "max_pending_sessions {})",
           refused, sessions, pending, limits_.max_sessions, limits_.max_pending);
}

std::size_t SessionAdmission::sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}

std::size_t SessionAdmission::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void SessionAdmission::settled(const std::string& key) {
  std::lock_guard lk(mu_);
  --pending_;
  if (!key.empty())
    if (auto it = by_source_.find(key); it != by_source_.end()) --it->second.pending;
  grant_locked();
}

// Waits for a pause in which no session ends (or the longest wait), then counts the offers turned
// away since the last line. `self` keeps the object for the wait.
asio::awaitable<void> SessionAdmission::count_when_quiet(std::shared_ptr<SessionAdmission> self) {
  const auto coro_executor = co_await asio::this_coro::executor;
  asio::steady_timer t(coro_executor);
  std::size_t refused = 0, sessions = 0, pending = 0;
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard lk(self->mu_);
      due = std::min(self->last_left_ + kQuiet, self->first_left_ + kLongestWait);
      if (Clock::now() >= due) {
        self->quiet_armed_ = false;
        // The offers turned away since the last line, so that the end of a flood is counted too.
        refused = self->refusals_.take_held_back();
        sessions = self->sessions_;
        pending = self->pending_;
        break;
      }
    }
    t.expires_at(due);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  if (refused) self->log_refusals(refused, sessions, pending);
}

void SessionAdmission::left(const std::string& key, bool was_pending) {
  bool arm = false;
  {
    std::lock_guard lk(mu_);
    --sessions_;
    if (was_pending) --pending_;
    if (!key.empty()) {
      if (auto it = by_source_.find(key); it != by_source_.end()) {
        --it->second.sessions;
        if (was_pending) --it->second.pending;
        if (it->second == Held{}) by_source_.erase(it);
      }
    }
    grant_locked();
    const auto now = Clock::now();
    if (!quiet_armed_) {
      quiet_armed_ = arm = true;
      first_left_ = now;
    }
    last_left_ = now;
  }
  if (arm && executor_)
    asio::co_spawn(executor_, count_when_quiet(shared_from_this()), asio::detached);
}

}  // namespace plugin_webrtc
