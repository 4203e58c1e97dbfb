#pragma once
// Waiters parked on timers that another thread can wake: the building block of the
// cancellation token, the watch channel and the notifier.
//
// The timer is only touched under the waiter's own mutex (arming the wait, cancelling it to
// wake), so a wake from any thread is never lost, also on a multi-threaded executor. A wake
// that arrives while nobody is parked is kept and ends the next wait at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrivel::async::detail {

struct WakeState {
  explicit WakeState(const boost::asio::any_io_executor& ex)
      : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  std::mutex mu;
  boost::asio::steady_timer timer;
  bool parked = false;  // a wait is armed on the timer
  bool woken = false;   // a wake came while nobody was parked
};
using WakeRef = std::weak_ptr<WakeState>;

class Waiter {
 public:
  explicit Waiter(const boost::asio::any_io_executor& ex) : s_(std::make_shared<WakeState>(ex)) {}
  WakeRef weak() const { return s_; }

  // Completes when woken (at once for a kept wake) or when the awaiting coroutine is
  // cancelled; callers check their own condition and the cancellation state afterwards.
  boost::asio::awaitable<void> wait() {
    auto s = s_;
    auto init = [s](auto handler) {
      std::lock_guard lk(s->mu);
      if (s->woken) {
        s->woken = false;
        s->timer.expires_at(boost::asio::steady_timer::time_point::min());
      } else {
        s->timer.expires_at(boost::asio::steady_timer::time_point::max());
        s->parked = true;
      }
      s->timer.async_wait(std::move(handler));
    };
    boost::system::error_code ec;
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    auto op = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
    co_await std::move(op);
    std::lock_guard lk(s->mu);
    s->parked = false;
  }

  // Wakes a waiter from any thread; harmless when it is gone.
  static void wake(const WakeRef& w) {
    auto s = w.lock();
    if (!s) return;
    std::lock_guard lk(s->mu);
    if (s->parked) {
      s->parked = false;
      s->timer.cancel();
    } else {
      s->woken = true;
    }
  }

 private:
  std::shared_ptr<WakeState> s_;
};

// A list of parked waiters guarded by the owner's mutex.
class WaitList {
 public:
  void add(WakeRef w) {
    if (waiters_.size() > 32 && waiters_.size() % 32 == 0) prune();
    waiters_.push_back(std::move(w));
  }
  // Takes every waiter out; wake them after releasing the owner's mutex.
  std::vector<WakeRef> take() { return std::exchange(waiters_, {}); }
  static void wake_all(const std::vector<WakeRef>& ws) {
    for (const auto& w : ws) Waiter::wake(w);
  }
  bool empty() const { return waiters_.empty(); }

 private:
  void prune() {
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
  }
  std::vector<WakeRef> waiters_;
};

}  // namespace ostrivel::async::detail
