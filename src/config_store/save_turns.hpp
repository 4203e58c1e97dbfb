#pragma once
// Saves to one store take turns. A save reads the plugin's item, lays its change over what it holds
// and writes it under the version it read: two at once would have the second fail on the first's
// version (or, for a plugin's first save, on the item the first has just created), and answer a
// client's ordinary save with a database error. The turn is waited for, never refused.
#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "base/async/wait_list.hpp"

namespace ostrivel::config_store {

class SaveTurns {
 public:
  // The turn while it is held: the next save goes on when it ends.
  class Turn {
   public:
    explicit Turn(SaveTurns* owner) : owner_(owner) {}
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_) owner_->give_back();
    }

   private:
    SaveTurns* owner_;
  };

  // Waits for the turn; none when the waiting coroutine was cancelled (the server stops).
  boost::asio::awaitable<std::optional<Turn>> take();

 private:
  void give_back();

  std::mutex mu_;
  bool held_ = false;
  async::detail::WaitList waiting_;
};

}  // namespace ostrivel::config_store
