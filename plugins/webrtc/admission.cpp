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

namespace plugin_webrtc {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
const ostrivel::Logger log{"plugin_webrtc::plugin"};
constexpr std::chrono::seconds kRefusalLogEvery{10};

}  // namespace

SessionTicket::~SessionTicket() { owner_->left(pending_.load()); }

void SessionTicket::established() {
  if (pending_.exchange(false)) owner_->settled();
}

SessionAdmission::SessionAdmission(SessionLimits limits, asio::any_io_executor executor)
    : limits_(limits), executor_(std::move(executor)), refusals_(1, kRefusalLogEvery) {}

struct SessionAdmission::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;  // cancelled when a place is handed over
  bool granted = false;      // under the admission's lock
};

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

ostrivel::Result<std::shared_ptr<SessionTicket>, SessionAdmission::Refusal> SessionAdmission::admit() {
  std::size_t sessions = 0, pending = 0, refused = 0;
  Refusal why;
  {
    std::lock_guard lk(mu_);
    if (sessions_ + waiters_.size() < limits_.max_sessions && pending_ < limits_.max_pending && waiters_.empty()) {
      ++sessions_;
      ++pending_;
      return std::make_shared<SessionTicket>(shared_from_this());
    }
    why = refuse_locked(sessions_ + waiters_.size() >= limits_.max_sessions ? Refusal::Full : Refusal::Pending, refused,
                        sessions, pending);
  }
  if (refused) log_refusals(refused, sessions, pending);
  return ostrivel::Err{why};
}

asio::awaitable<ostrivel::Result<std::shared_ptr<SessionTicket>, SessionAdmission::Refusal>>
SessionAdmission::admit_waiting() {
  auto self = shared_from_this();
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lk(mu_);
    const bool room = sessions_ + waiters_.size() < limits_.max_sessions;
    if (room && pending_ < limits_.max_pending && waiters_.empty()) {
      ++sessions_;
      ++pending_;
      co_return std::make_shared<SessionTicket>(self);
    }
    if (room && limits_.pending_wait.count() > 0) {
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
      waiter->timer.expires_after(limits_.pending_wait);
      waiters_.push_back(waiter);
    }
  }
  if (!waiter) co_return admit();
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::size_t sessions = 0, pending = 0, refused = 0;
  {
    std::lock_guard lk(mu_);
    if (waiter->granted) co_return std::make_shared<SessionTicket>(self);
    std::erase(waiters_, waiter);
    refuse_locked(Refusal::Pending, refused, sessions, pending);
  }
  if (refused) log_refusals(refused, sessions, pending);
  co_return ostrivel::Err{Refusal::Pending};
}

void SessionAdmission::grant_locked() {
  while (!waiters_.empty() && pending_ < limits_.max_pending && sessions_ < limits_.max_sessions) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    ++sessions_;
    ++pending_;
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

void SessionAdmission::settled() {
  std::lock_guard lk(mu_);
  --pending_;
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

void SessionAdmission::left(bool was_pending) {
  bool arm = false;
  {
    std::lock_guard lk(mu_);
    --sessions_;
    if (was_pending) --pending_;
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
