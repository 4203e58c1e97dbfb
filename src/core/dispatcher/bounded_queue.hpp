#pragma once
// A bounded multi-producer queue with one receiver. Sending never waits: a full queue or a
// queue whose receiver is gone refuses the item. The queue closes for the receiver once every
// sender is gone; items already queued are still delivered.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async/notify.hpp"

namespace ostrivel::core::dispatcher {

enum class TrySendError { Full, Closed };

// The words used in log lines for a refused item.
inline std::string_view to_string(TrySendError e) { return e == TrySendError::Full ? "Full(..)" : "Closed(..)"; }

namespace detail {
template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  async::Notify notify;
};
}  // namespace detail

template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  QueueSender(const QueueSender& o) : s_(o.s_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(const QueueSender& o) {
    if (this != &o) {
      detach();
      s_ = o.s_;
      attach();
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueSender() { detach(); }

  // Appends the item and wakes the receiver, or says why it could not.
  std::optional<TrySendError> try_send(T item) const {
    if (!s_) return TrySendError::Closed;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return TrySendError::Closed;
      if (s_->items.size() >= s_->capacity) return TrySendError::Full;
      s_->items.push_back(std::move(item));
    }
    s_->notify.notify_one();
    return std::nullopt;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->notify.notify_one();
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  // True once every sender is gone and nothing is left.
  bool is_closed_and_empty() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }
  // The next item; nothing when the queue closed empty or the waiting coroutine was cancelled.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!s_) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (!s_->items.empty()) {
          T item = std::move(s_->items.front());
          s_->items.pop_front();
          co_return item;
        }
        if (s_->senders == 0) co_return std::nullopt;
      }
      auto wait = s_->notify.notified();
      bool woken = co_await std::move(wait);
      if (!woken) co_return std::nullopt;
    }
  }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    s_->items.clear();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace ostrivel::core::dispatcher
