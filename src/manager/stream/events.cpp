/*
 * Fans stream events out to subscribers. The bus keeps only weak references to the queues and each
 * receiver owns its own, so dropping a receiver is enough to end its subscription. A send stores
 * the event in a queue first and then moves that queue's notifier version, which wakes a coroutine
 * suspended in the receive loop. Closing keeps the same order, state before wake-up, so a woken
 * receiver finds the new state.
 */
#include "manager/stream/events.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "manager/stream/notifier.hpp"

namespace ostrivel::manager::stream {

class EventQueue {
 public:
  explicit EventQueue(std::size_t cap) : cap_(cap), notifier_(Notifier::create()) {}

  void push(const sdk::StreamEvent& ev) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      // The capacity must be at least 1, because a full queue pops its front before it appends.
      if (events_.size() >= cap_) {
        events_.pop_front();
        ++lagged_;
      }
      events_.push_back(ev);
    }
    notifier_->notify();
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notifier_->close();
  }

  sdk::StreamEventRecv try_recv() {
    std::lock_guard lk(mu_);
    sdk::StreamEventRecv r;
    // The loss is reported ahead of the surviving events, which are all newer. After 1030 unread
    // pushes into a queue of 1024, the first call returns Lagged with 6 and the next one the
    // seventh event.
    if (lagged_ > 0) {
      r.status = sdk::StreamEventRecv::Status::Lagged;
      r.lagged = lagged_;
      lagged_ = 0;
      return r;
    }
    if (!events_.empty()) {
      r.status = sdk::StreamEventRecv::Status::Event;
      r.event = std::move(events_.front());
      events_.pop_front();
      return r;
    }
    r.status = closed_ ? sdk::StreamEventRecv::Status::Closed : sdk::StreamEventRecv::Status::Empty;
    return r;
  }

  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::deque<sdk::StreamEvent> events_;
  std::uint64_t lagged_ = 0;
  bool closed_ = false;
  std::shared_ptr<Notifier> notifier_;
};

namespace {

class Receiver final : public sdk::StreamEventReceiver {
 public:
  explicit Receiver(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}

  sdk::StreamEventRecv try_recv() override { return q_->try_recv(); }

  boost::asio::awaitable<sdk::StreamEventRecv> recv() override {
    auto q = q_;
    for (;;) {
      // The version is read before the queue is checked: a push that lands between the check and
      // the wait moves it past `seen`, so the wait completes at once instead of sleeping on a
      // queued event.
      const auto seen = q->notifier()->version();
      auto r = q->try_recv();
      if (r.status != sdk::StreamEventRecv::Status::Empty) co_return r;
      auto wait = q->notifier()->async_wait(seen, boost::asio::use_awaitable);
      co_await std::move(wait);
    }
  }

 private:
  std::shared_ptr<EventQueue> q_;
};

}  // namespace

EventBus::EventBus(std::size_t capacity) : capacity_(capacity) {}

EventBus::~EventBus() { close(); }

std::size_t EventBus::send(const sdk::StreamEvent& ev) {
  std::vector<std::shared_ptr<EventQueue>> live;
  {
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    live.reserve(queues_.size());
    auto out = queues_.begin();
    for (auto& w : queues_) {
      if (auto q = w.lock()) {
        live.push_back(std::move(q));
        *out++ = w;
      }
    }
    queues_.erase(out, queues_.end());
    // Pushing under the bus lock keeps one order of events for every receiver.
    for (auto& q : live) q->push(ev);
  }
  return live.size();
}

std::unique_ptr<sdk::StreamEventReceiver> EventBus::subscribe() {
  auto q = std::make_shared<EventQueue>(capacity_);
  {
    std::lock_guard lk(mu_);
    // A late subscriber gets a queue that is already closed, so its first receive returns Closed
    // instead of waiting forever.
    if (closed_) {
      q->close();
    } else {
      queues_.push_back(q);
    }
  }
  return std::make_unique<Receiver>(std::move(q));
}

void EventBus::close() {
  std::vector<std::shared_ptr<EventQueue>> live;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& w : queues_)
      if (auto q = w.lock()) live.push_back(std::move(q));
    queues_.clear();
  }
  for (auto& q : live) q->close();
}

std::size_t EventBus::receiver_count() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& w : queues_)
    if (!w.expired()) ++n;
  return n;
}

}  // namespace ostrivel::manager::stream
