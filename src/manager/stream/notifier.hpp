#pragma once
// A wake-up point for coroutines on any executor. Waiters pass the version they have seen and
// complete as soon as the version moves past it (so a notification that happens before the wait
// starts is never lost) or the notifier is closed. Waits honour per-operation cancellation, so they
// combine with timers through awaitable operators.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrivel::manager::stream {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  static std::shared_ptr<Notifier> create() { return std::shared_ptr<Notifier>(new Notifier()); }

  std::uint64_t version() const {
    std::lock_guard lk(mu_);
    return version_;
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void notify() { wake(false); }
  void close() { wake(true); }

  // Completes with success when version() != seen or the notifier is closed; with
  // operation_aborted when the wait is cancelled.
  template <typename Token>
  auto async_wait(std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), seen](auto handler) mutable {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          self->start_wait(seen, Waiter{0, std::move(ex), Handler(std::move(handler))});
        },
        token);
  }

 private:
  Notifier() = default;

  // Runs the handler on its own executor; the cancellation slot is cleared there too, where the
  // waiting coroutine (the only party that emits cancellation) runs.
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor ex;
    Handler h;
  };

  static void complete(Waiter w, boost::system::error_code ec) {
    boost::asio::post(w.ex, [h = std::move(w.h), ec]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

  void start_wait(std::uint64_t seen, Waiter w) {
    std::unique_lock lk(mu_);
    if (closed_ || version_ != seen) {
      lk.unlock();
      complete(std::move(w), {});
      return;
    }
    const std::uint64_t id = next_id_++;
    w.id = id;
    auto slot = boost::asio::get_associated_cancellation_slot(w.h);
    if (slot.is_connected()) {
      std::weak_ptr<Notifier> weak = weak_from_this();
      slot.assign([weak, id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_waiter(id);
      });
    }
    waiters_.push_back(std::move(w));
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          w.emplace(std::move(*it));
          waiters_.erase(it);
          break;
        }
      }
    }
    if (w) complete(std::move(*w), boost::asio::error::operation_aborted);
  }

  void wake(bool close) {
    std::vector<Waiter> ready;
    {
      std::lock_guard lk(mu_);
      if (close) {
        closed_ = true;
      } else {
        ++version_;
      }
      ready.swap(waiters_);
    }
    for (auto& w : ready) complete(std::move(w), {});
  }

  mutable std::mutex mu_;
  std::uint64_t version_ = 0;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace ostrivel::manager::stream
