#pragma once
// Waiters parked on timers that another thread can wake: the building block of the
// cancellation token, the watch channel and the notifier.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace ostrivel::async::detail {

// One parked waiter: a timer that never expires by itself and is cancelled to wake it.
class Waiter {
 public:
  explicit Waiter(const boost::asio::any_io_executor& ex)
      : timer_(std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max())) {}
  boost::asio::steady_timer& timer() { return *timer_; }
  std::weak_ptr<boost::asio::steady_timer> weak() const { return timer_; }

  // Wakes a waiter from any thread; harmless when it is gone or already awake.
  static void wake(const std::weak_ptr<boost::asio::steady_timer>& w) {
    if (auto t = w.lock()) {
      boost::asio::post(t->get_executor(), [w] {
        if (auto t2 = w.lock()) t2->cancel();
      });
    }
  }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

// A list of parked waiters guarded by the owner's mutex.
class WaitList {
 public:
  void add(std::weak_ptr<boost::asio::steady_timer> w) {
    if (waiters_.size() > 32 && waiters_.size() % 32 == 0) prune();
    waiters_.push_back(std::move(w));
  }
  // Takes every waiter out; wake them after releasing the owner's mutex.
  std::vector<std::weak_ptr<boost::asio::steady_timer>> take() { return std::exchange(waiters_, {}); }
  static void wake_all(const std::vector<std::weak_ptr<boost::asio::steady_timer>>& ws) {
    for (const auto& w : ws) Waiter::wake(w);
  }
  bool empty() const { return waiters_.empty(); }

 private:
  void prune() {
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
  }
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace ostrivel::async::detail
