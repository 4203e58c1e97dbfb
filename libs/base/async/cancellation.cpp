/*
 * Cancels a tree of tokens whose copies share one state: the flag is set once, the registered
 * callbacks run, then the children still alive are cancelled in turn. Each state's mutex guards
 * its lists, and the flag is set under it. Parents hold children weakly, so a child token dropped
 * by its users simply falls away.
 */
#include "base/async/cancellation.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_list.hpp"

namespace ostrivel::async {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { cancel_state(state_); }

void CancellationToken::cancel_state(const std::shared_ptr<State>& s) {
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lk(s->mu);
    if (s->cancelled.load(std::memory_order_relaxed)) return;
    s->cancelled.store(true, std::memory_order_release);
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  // Run with mu released, so a callback may itself register or reset on this token. The list was
  // swapped out above, so a reset from now on finds nothing to erase and does not stop its
  // callback.
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children)
    if (auto c = w.lock()) cancel_state(c);
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto& ch = state_->children;
      // Expired children are swept only at sizes 16, 32, 64 and so on: 32 & 31 is 0, while 20 & 19
      // is 16 and skips the scan.
      if (ch.size() >= 16 && (ch.size() & (ch.size() - 1)) == 0)
        std::erase_if(ch, [](const auto& w) { return w.expired(); });
      ch.push_back(c.state_);
      return c;
    }
  }
  c.state_->cancelled.store(true, std::memory_order_release);
  return c;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancellationToken::Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    std::erase_if(s->callbacks, [this](const auto& p) { return p.first == id_; });
  }
  id_ = 0;
  state_.reset();
}

// On a token already cancelled, fn runs at once on the caller's thread and the Registration comes
// back empty. Since the flag is checked under mu, a callback is either stored before cancel swaps
// the list or run here.
CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  if (is_cancelled()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  detail::Waiter waiter(ex);
  auto weak = waiter.weak();
  auto reg = on_cancel([weak] { detail::Waiter::wake(weak); });
  while (!is_cancelled()) {
    auto wait = waiter.wait();
    co_await std::move(wait);
    if (is_cancelled()) break;
    // The coroutine's own cancellation ends the wait too, so a return does not prove the token was
    // cancelled.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) break;
  }
}

}  // namespace ostrivel::async
