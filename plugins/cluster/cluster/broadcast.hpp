#pragma once
// A bounded broadcast: every receiver gets each item sent after it subscribed, keeps at most
// `capacity` of them, and is told how many it lost when it falls further behind. A waiting
// receiver is woken by the send itself (no polling), from any thread.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/notify.hpp"
#include "base/async/select.hpp"

namespace plugin_cluster {

template <typename T>
class BroadcastChannel;

template <typename T>
class BroadcastReceiver {
 public:
  struct Item {
    std::optional<T> event;
    std::uint64_t lagged = 0;  // items lost before this one
    bool closed = false;
  };

  // The next item, a lag report, or the end (the channel closed, or `cancel` fired).
  boost::asio::awaitable<Item> recv(ostrivel::async::CancellationToken cancel) {
    for (;;) {
      if (auto it = try_recv()) co_return std::move(*it);
      if (cancel.is_cancelled()) co_return Item{std::nullopt, 0, true};
      // A send between the check and the wait leaves a permit, so it is not missed.
      (void)co_await ostrivel::async::first_of(ready_.notified(), cancel.cancelled());
    }
  }

  std::optional<Item> try_recv() {
    std::lock_guard lk(mu_);
    if (lagged_ > 0) {
      Item i;
      i.lagged = std::exchange(lagged_, 0);
      return i;
    }
    if (!queue_.empty()) {
      Item i;
      i.event = std::move(queue_.front());
      queue_.pop_front();
      return i;
    }
    if (closed_) return Item{std::nullopt, 0, true};
    return std::nullopt;
  }

 private:
  friend class BroadcastChannel<T>;
  std::mutex mu_;
  std::deque<T> queue_;
  std::uint64_t lagged_ = 0;
  bool closed_ = false;
  ostrivel::async::Notify ready_;
};

template <typename T>
class BroadcastChannel {
 public:
  explicit BroadcastChannel(std::size_t capacity) : capacity_(capacity) {}
  ~BroadcastChannel() { close(); }
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;

  std::shared_ptr<BroadcastReceiver<T>> subscribe() {
    auto r = std::make_shared<BroadcastReceiver<T>>();
    std::lock_guard lk(mu_);
    if (closed_) r->closed_ = true;
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    receivers_.push_back(r);
    return r;
  }

  // False when no receiver exists.
  bool send(const T& item) {
    std::vector<std::shared_ptr<BroadcastReceiver<T>>> live;
    {
      std::lock_guard lk(mu_);
      std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
      for (auto& w : receivers_)
        if (auto r = w.lock()) live.push_back(std::move(r));
    }
    for (auto& r : live) {
      {
        std::lock_guard rl(r->mu_);
        r->queue_.push_back(item);
        if (r->queue_.size() > capacity_) {
          r->queue_.pop_front();
          ++r->lagged_;
        }
      }
      r->ready_.notify_one();
    }
    return !live.empty();
  }

  void close() {
    std::vector<std::shared_ptr<BroadcastReceiver<T>>> live;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& w : receivers_)
        if (auto r = w.lock()) live.push_back(std::move(r));
    }
    for (auto& r : live) {
      {
        std::lock_guard rl(r->mu_);
        r->closed_ = true;
      }
      r->ready_.notify_one();
    }
  }

  std::size_t receiver_count() {
    std::lock_guard lk(mu_);
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    return receivers_.size();
  }

 private:
  std::size_t capacity_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<BroadcastReceiver<T>>> receivers_;
};

}  // namespace plugin_cluster
