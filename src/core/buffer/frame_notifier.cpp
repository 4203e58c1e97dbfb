#include "core/buffer/frame_notifier.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace ostrivel::core::buffer {

namespace detail {

using boost::system::error_code;

struct WaiterBase {
  WaiterBase* prev = nullptr;
  WaiterBase* next = nullptr;
  bool linked = false;
  virtual ~WaiterBase() = default;
  // Posts the completion to the waiter's executor; the waiter deletes itself there.
  virtual void complete(error_code ec) = 0;
};

struct NotifyState {
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::uint64_t> value{0};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> receivers{0};
  std::atomic<std::size_t> waiting{0};
  std::mutex mu;
  WaiterBase* head = nullptr;

  void link(WaiterBase* w) {
    w->next = head;
    w->prev = nullptr;
    if (head) head->prev = w;
    head = w;
    w->linked = true;
  }
  void unlink(WaiterBase* w) {
    if (w->prev) w->prev->next = w->next; else head = w->next;
    if (w->next) w->next->prev = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
  }

  // Wakes every waiter. Callers have already published the new version or the closure.
  void wake_all() {
    if (waiting.load(std::memory_order_seq_cst) == 0) return;
    WaiterBase* list = nullptr;
    {
      std::lock_guard lk(mu);
      list = head;
      head = nullptr;
      std::size_t n = 0;
      for (auto* w = list; w; w = w->next) {
        w->linked = false;
        ++n;
      }
      waiting.fetch_sub(n, std::memory_order_seq_cst);
    }
    while (list) {
      auto* next = list->next;
      list->prev = list->next = nullptr;
      list->complete({});
      list = next;
    }
  }

  void cancel(WaiterBase* w) {
    {
      std::lock_guard lk(mu);
      if (!w->linked) return;  // already completed by a send
      unlink(w);
      waiting.fetch_sub(1, std::memory_order_seq_cst);
    }
    w->complete(boost::asio::error::operation_aborted);
  }
};

template <typename Handler>
struct Waiter final : WaiterBase {
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
  Waiter(Handler&& h, Executor ex)
      : handler(std::move(h)),
        work(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

  void complete(error_code ec) override {
    auto ex = work;
    boost::asio::post(ex, [this, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(handler);
      delete this;
      std::move(h)(ec);
    });
  }

  Handler handler;
  decltype(boost::asio::prefer(std::declval<Executor>(),
                               boost::asio::execution::outstanding_work.tracked)) work;
  boost::asio::cancellation_slot slot;
};

struct WaitInit {
  std::shared_ptr<NotifyState> st;
  std::uint64_t seen;

  template <typename Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    auto ex = boost::asio::get_associated_executor(handler);
    auto* w = new Waiter<H>(std::move(handler), ex);
    auto slot = boost::asio::get_associated_cancellation_slot(w->handler);
    if (slot.is_connected()) {
      w->slot = slot;
      slot.assign([st = st, w](boost::asio::cancellation_type) { st->cancel(w); });
    }
    bool ready = false;
    {
      std::lock_guard lk(st->mu);
      // Count first, then look at the version: a sender that bumps the version afterwards is
      // guaranteed to see this waiter (both sides use sequentially consistent operations).
      st->waiting.fetch_add(1, std::memory_order_seq_cst);
      if (st->version.load(std::memory_order_seq_cst) != seen || st->closed.load(std::memory_order_seq_cst)) {
        st->waiting.fetch_sub(1, std::memory_order_seq_cst);
        ready = true;
      } else {
        st->link(w);
      }
    }
    if (ready) w->complete({});
  }
};

}  // namespace detail

FrameNotifier::FrameNotifier() : state_(std::make_shared<detail::NotifyState>()) {}

FrameNotifier::~FrameNotifier() {
  state_->closed.store(true, std::memory_order_seq_cst);
  state_->wake_all();
}

void FrameNotifier::send(std::uint64_t value) {
  state_->value.store(value, std::memory_order_relaxed);
  state_->version.fetch_add(1, std::memory_order_seq_cst);
  state_->wake_all();
}

FrameReceiver FrameNotifier::subscribe() const { return FrameReceiver(state_); }

std::uint64_t FrameNotifier::version() const { return state_->version.load(std::memory_order_acquire); }

std::size_t FrameNotifier::receiver_count() const { return state_->receivers.load(std::memory_order_relaxed); }

FrameReceiver::FrameReceiver(std::shared_ptr<detail::NotifyState> s) : state_(std::move(s)) {
  state_->receivers.fetch_add(1, std::memory_order_relaxed);
  seen_ = state_->version.load(std::memory_order_acquire);
}

FrameReceiver::~FrameReceiver() {
  if (state_) state_->receivers.fetch_sub(1, std::memory_order_relaxed);
}

FrameReceiver::FrameReceiver(FrameReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& o) noexcept {
  if (this != &o) {
    if (state_) state_->receivers.fetch_sub(1, std::memory_order_relaxed);
    state_ = std::move(o.state_);
    seen_ = o.seen_;
  }
  return *this;
}

FrameReceiver::FrameReceiver(const FrameReceiver& o) : state_(o.state_), seen_(o.seen_) {
  if (state_) state_->receivers.fetch_add(1, std::memory_order_relaxed);
}

FrameReceiver& FrameReceiver::operator=(const FrameReceiver& o) {
  if (this != &o) {
    FrameReceiver tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

boost::asio::awaitable<bool> FrameReceiver::changed() {
  if (!state_) co_return false;
  for (;;) {
    const auto v = state_->version.load(std::memory_order_acquire);
    if (v != seen_) {
      seen_ = v;
      co_return true;
    }
    if (state_->closed.load(std::memory_order_acquire)) co_return false;
    auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        detail::WaitInit{state_, seen_}, boost::asio::use_awaitable);
    co_await std::move(op);
  }
}

bool FrameReceiver::has_changed() const {
  return state_ && state_->version.load(std::memory_order_acquire) != seen_;
}

std::uint64_t FrameReceiver::borrow_and_update() {
  if (!state_) return 0;
  seen_ = state_->version.load(std::memory_order_acquire);
  return state_->value.load(std::memory_order_relaxed);
}

std::uint64_t FrameReceiver::value() const { return state_ ? state_->value.load(std::memory_order_relaxed) : 0; }

bool FrameReceiver::closed() const { return !state_ || state_->closed.load(std::memory_order_acquire); }

}  // namespace ostrivel::core::buffer
