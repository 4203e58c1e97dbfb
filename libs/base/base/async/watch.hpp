#pragma once
// A single-value watch channel: the sender replaces the value and advances its
// version on every send; each receiver sees the newest value and waits for a version
// it has not seen yet.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/wait_list.hpp"

namespace ostrivel::async::watch {

namespace detail {
template <typename T>
struct Shared {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  ostrivel::async::detail::WaitList waiters;
  explicit Shared(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
  }
  // The current value.
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lk(s_->mu);
    return s_->version;
  }
  // True once a newer version than the last seen exists; false when the sender is
  // gone (or the waiting coroutine was cancelled) and nothing new came.
  boost::asio::awaitable<bool> changed() {
    auto ex = co_await boost::asio::this_coro::executor;
    ostrivel::async::detail::Waiter waiter(ex);
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->closed) co_return false;
        s_->waiters.add(waiter.weak());
      }
      auto wait = waiter.wait();
      co_await std::move(wait);
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
    }
  }
  // Marks the current version as seen.
  void mark_seen() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  void send(T v) {
    std::vector<ostrivel::async::detail::WakeRef> ws;
    {
      std::lock_guard lk(s_->mu);
      s_->value = std::move(v);
      ++s_->version;
      ws = s_->waiters.take();
    }
    ostrivel::async::detail::WaitList::wake_all(ws);
  }
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lk(s_->mu);
    return s_->version;
  }
  Receiver<T> subscribe() const { return Receiver<T>(s_); }
  void close() {
    if (!s_) return;
    std::vector<ostrivel::async::detail::WakeRef> ws;
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
      ws = s_->waiters.take();
    }
    ostrivel::async::detail::WaitList::wake_all(ws);
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace ostrivel::async::watch
