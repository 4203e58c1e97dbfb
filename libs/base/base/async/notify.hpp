#pragma once
// Wakes waiting coroutines from any thread. A notify_one() with nobody waiting is kept
// as a permit for the next wait, so no wake-up is lost between a check and a wait;
// notify_all() wakes everybody waiting now.
#include <boost/asio/awaitable.hpp>

#include <mutex>

#include "base/async/wait_list.hpp"

namespace ostrivel::async {

class Notify {
 public:
  void notify_one();
  void notify_all();
  // Completes on the next notification (or at once when a permit is stored). Returns
  // false when the waiting coroutine was cancelled instead.
  boost::asio::awaitable<bool> notified();

 private:
  std::mutex mu_;
  bool permit_ = false;
  std::uint64_t epoch_ = 0;
  detail::WaitList waiters_;
};

}  // namespace ostrivel::async
