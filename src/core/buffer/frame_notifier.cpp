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

struct ReceiverCore;

struct WaiterBase {
  WaiterBase* prev = nullptr;
  WaiterBase* next = nullptr;
  bool linked = false;
  ReceiverCore* owner = nullptr;  // the receiver whose wait this is (kept alive by the wait)
  virtual ~WaiterBase() = default;
  // Posts the completion to the waiter's executor; the waiter deletes itself there.
  virtual void complete(error_code ec) = 0;
};

struct NotifyState;

// One receiver's side: its last seen version and its pending wait. Shared with a running wait,
// so that the receiver object may be destroyed while the wait is pending.
struct ReceiverCore {
  ReceiverCore(std::shared_ptr<NotifyState> s, std::uint64_t v);
  ~ReceiverCore();
  std::shared_ptr<NotifyState> st;
  std::uint64_t seen;
  WaiterBase* pending = nullptr;  // guarded by st->mu
  bool detached = false;          // guarded by st->mu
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
        if (w->owner) w->owner->pending = nullptr;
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
      if (w->owner) w->owner->pending = nullptr;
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
    // The executor is moved out, not copied: the completing thread then holds the only
    // reference to it and releases it alone. A copy shared with the waiter would be released
    // here and on the waiter's thread at once, and the reference count of a type-erased strand
    // synchronises through a fence that ThreadSanitizer does not follow.
    auto ex = std::move(work);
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

ReceiverCore::ReceiverCore(std::shared_ptr<NotifyState> s, std::uint64_t v) : st(std::move(s)), seen(v) {
  st->receivers.fetch_add(1, std::memory_order_relaxed);
}
ReceiverCore::~ReceiverCore() { st->receivers.fetch_sub(1, std::memory_order_relaxed); }

struct WaitInit {
  std::shared_ptr<ReceiverCore> core;

  template <typename Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    auto ex = boost::asio::get_associated_executor(handler);
    auto* w = new Waiter<H>(std::move(handler), ex);
    w->owner = core.get();
    const auto& st = core->st;
    const std::uint64_t seen = core->seen;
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
      if (st->version.load(std::memory_order_seq_cst) != seen || st->closed.load(std::memory_order_seq_cst) ||
          core->detached) {
        st->waiting.fetch_sub(1, std::memory_order_seq_cst);
        ready = true;
      } else {
        st->link(w);
        core->pending = w;
      }
    }
    if (ready) w->complete({});
  }
};

}  // namespace detail

FrameNotifier::FrameNotifier() : state_(std::make_shared<detail::NotifyState>()) {}

FrameNotifier::~FrameNotifier() { close(); }

void FrameNotifier::close() {
  state_->closed.store(true, std::memory_order_seq_cst);
  state_->wake_all();
}

void FrameNotifier::send(std::uint64_t value) {
  state_->value.store(value, std::memory_order_relaxed);
  state_->version.fetch_add(1, std::memory_order_seq_cst);
  state_->wake_all();
}

FrameReceiver FrameNotifier::subscribe() const {
  return FrameReceiver(state_, state_->version.load(std::memory_order_acquire));
}

std::uint64_t FrameNotifier::version() const { return state_->version.load(std::memory_order_acquire); }

std::size_t FrameNotifier::receiver_count() const { return state_->receivers.load(std::memory_order_relaxed); }

FrameReceiver::FrameReceiver(std::shared_ptr<detail::NotifyState> s, std::uint64_t seen)
    : core_(std::make_shared<detail::ReceiverCore>(std::move(s), seen)) {}

void FrameReceiver::detach() {
  if (!core_) return;
  detail::WaiterBase* w = nullptr;
  {
    std::lock_guard lk(core_->st->mu);
    core_->detached = true;
    w = core_->pending;
    if (w) {
      core_->st->unlink(w);
      core_->st->waiting.fetch_sub(1, std::memory_order_seq_cst);
      core_->pending = nullptr;
    }
  }
  if (w) w->complete({});
  core_.reset();
}

FrameReceiver::~FrameReceiver() { detach(); }

FrameReceiver::FrameReceiver(FrameReceiver&& o) noexcept : core_(std::move(o.core_)) {}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& o) noexcept {
  if (this != &o) {
    detach();
    core_ = std::move(o.core_);
  }
  return *this;
}

FrameReceiver::FrameReceiver(const FrameReceiver& o) {
  if (o.core_) core_ = std::make_shared<detail::ReceiverCore>(o.core_->st, o.core_->seen);
}

FrameReceiver& FrameReceiver::operator=(const FrameReceiver& o) {
  if (this != &o) {
    FrameReceiver tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

boost::asio::awaitable<bool> FrameReceiver::changed() {
  auto core = core_;  // the wait keeps its side alive even if the receiver goes meanwhile
  if (!core) co_return false;
  auto& st = *core->st;
  for (;;) {
    const auto v = st.version.load(std::memory_order_acquire);
    if (v != core->seen) {
      core->seen = v;
      co_return true;
    }
    if (st.closed.load(std::memory_order_acquire)) co_return false;
    bool detached = false;
    {
      std::lock_guard lk(st.mu);
      detached = core->detached;
    }
    if (detached) co_return false;
    auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        detail::WaitInit{core}, boost::asio::use_awaitable);
    co_await std::move(op);
  }
}

bool FrameReceiver::has_changed() const {
  return core_ && core_->st->version.load(std::memory_order_acquire) != core_->seen;
}

std::uint64_t FrameReceiver::borrow_and_update() {
  if (!core_) return 0;
  core_->seen = core_->st->version.load(std::memory_order_acquire);
  return core_->st->value.load(std::memory_order_relaxed);
}

std::uint64_t FrameReceiver::value() const { return core_ ? core_->st->value.load(std::memory_order_relaxed) : 0; }

bool FrameReceiver::closed() const { return !core_ || core_->st->closed.load(std::memory_order_acquire); }

}  // namespace ostrivel::core::buffer
