/*
 * Waiters register under mu_ and park on their own timers. A notifier takes them off the list,
 * advances epoch_ and wakes them after unlocking. The changed epoch_ tells a woken coroutine that
 * it was notified.
 */
#include "base/async/notify.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrivel::async {

void Notify::notify_one() {
  ostrivel::async::detail::WakeRef one;
  {
    std::lock_guard lk(mu_);
    auto all = waiters_.take();
    // Wake the first live waiter; the rest stay parked.
    bool woke = false;
    for (auto& w : all) {
      if (!woke && !w.expired()) {
        one = w;
        woke = true;
      } else if (woke) {
        waiters_.add(std::move(w));
      }
    }
    // Permits do not add up: two calls with nobody waiting let one later notified() return at
    // once, not two.
    if (!woke) permit_ = true;
    else ++epoch_;
  }
  if (!one.expired()) detail::Waiter::wake(one);
}

void Notify::notify_all() {
  std::vector<ostrivel::async::detail::WakeRef> ws;
  {
    std::lock_guard lk(mu_);
    ++epoch_;
    ws = waiters_.take();
  }
  detail::WaitList::wake_all(ws);
}

boost::asio::awaitable<bool> Notify::notified() {
  auto ex = co_await boost::asio::this_coro::executor;
  detail::Waiter waiter(ex);
  std::uint64_t epoch;
  {
    std::lock_guard lk(mu_);
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    // Read under the same lock that adds the waiter, so a notification from here on changes
    // epoch_; a wake landing before wait() is kept by the waiter.
    epoch = epoch_;
    waiters_.add(waiter.weak());
  }
  for (;;) {
    auto wait = waiter.wait();
    co_await std::move(wait);
    {
      std::lock_guard lk(mu_);
      if (epoch_ != epoch) co_return true;
    }
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
  }
}

}  // namespace ostrivel::async
