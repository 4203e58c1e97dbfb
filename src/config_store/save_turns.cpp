#include "config_store/save_turns.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace ostrivel::config_store {

boost::asio::awaitable<std::optional<SaveTurns::Turn>> SaveTurns::take() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    async::detail::Waiter waiter(ex);
    {
      std::lock_guard lk(mu_);
      if (!held_) {
        held_ = true;
        co_return Turn(this);
      }
      waiting_.add(waiter.weak());
    }
    // A turn given back between the check and the wait is kept by the waiter: nothing is missed.
    co_await waiter.wait();
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  }
}

void SaveTurns::give_back() {
  std::vector<async::detail::WakeRef> woken;
  {
    std::lock_guard lk(mu_);
    held_ = false;
    woken = waiting_.take();
  }
  // Each looks again; one takes the turn and the others wait on.
  async::detail::WaitList::wake_all(woken);
}

}  // namespace ostrivel::config_store
