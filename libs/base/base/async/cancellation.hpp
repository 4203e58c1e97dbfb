#pragma once
// Cancellation tokens with derived children. Cancelling a token cancels every token
// derived from it; a token derived from a cancelled one starts cancelled. Copies of a
// token share its state. Safe to use from any thread.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrivel::async {

class CancellationToken {
  struct State;

 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }
  // A new token that is cancelled with this one (and on its own).
  CancellationToken child() const;

  // Completes once the token is cancelled (at once when it already is). An awaiting
  // coroutine that is itself cancelled (by a first-of, say) stops waiting.
  boost::asio::awaitable<void> cancelled() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, when it already
  // is). The callback runs on the cancelling thread; keep it short. Dropping the
  // registration withdraws it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();
    // Keeps the callback registered for the token's lifetime; the registration is emptied.
    void detach() noexcept {
      id_ = 0;
      state_.reset();
    }

   private:
    friend class CancellationToken;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  bool same_as(const CancellationToken& o) const noexcept { return state_ == o.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::uint64_t next_id = 1;
  };
  static void cancel_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace ostrivel::async
