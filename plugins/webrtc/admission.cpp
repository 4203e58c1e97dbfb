#include "webrtc/admission.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
    : limits_(limits), executor_(std::move(executor)) {}

ostrivel::Result<std::shared_ptr<SessionTicket>, SessionAdmission::Refusal> SessionAdmission::admit() {
  std::size_t sessions = 0, pending = 0, refused = 0;
  Refusal why;
  {
    std::lock_guard lk(mu_);
    if (sessions_ < limits_.max_sessions && pending_ < limits_.max_pending) {
      ++sessions_;
      ++pending_;
      return std::make_shared<SessionTicket>(shared_from_this());
    }
    why = sessions_ >= limits_.max_sessions ? Refusal::Full : Refusal::Pending;
    ++refused_;
    const auto now = Clock::now();
    if (now - last_refusal_log_ >= kRefusalLogEvery) {
      last_refusal_log_ = now;
      refused = std::exchange(refused_, 0);
      sessions = sessions_;
      pending = pending_;
    }
  }
  // One line per ten seconds at most, however many offers a flood sends.
  if (refused) log_refusals(refused, sessions, pending);
  return ostrivel::Err{why};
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
        refused = std::exchange(self->refused_, 0);
        sessions = self->sessions_;
        pending = self->pending_;
        if (refused) self->last_refusal_log_ = Clock::now();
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
