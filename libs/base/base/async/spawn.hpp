#pragma once
// Spawning detached coroutines. The join handle may be dropped without stopping the
// work; abort() cancels it at its next cancellable wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <source_location>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/async/fault.hpp"

namespace ostrivel::async {

class JoinHandle;
// Runs `work` on `ex`. An exception escaping the coroutine ends it (and only it) and is reported
// under `task` (see fault.hpp); a cancellation through abort() is not a fault.
template <typename Ex>
JoinHandle spawn(const Ex& ex, boost::asio::awaitable<void> work, std::string task = "task",
                 std::source_location where = std::source_location::current());

class JoinHandle {
 public:
  JoinHandle() = default;
  bool is_finished() const { return state_ && state_->finished.is_cancelled(); }
  // Completes when the coroutine has ended (at once for an empty handle).
  boost::asio::awaitable<void> join() const {
    if (!state_) co_return;
    auto wait = state_->finished.cancelled();
    co_await std::move(wait);
  }
  // Cancels the coroutine at its next wait. Thread-safe.
  void abort() const {
    if (!state_) return;
    auto s = state_;
    boost::asio::post(s->executor, [s] { s->signal.emit(boost::asio::cancellation_type::all); });
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
    CancellationToken finished;
  };
  template <typename Ex>
  friend JoinHandle spawn(const Ex& ex, boost::asio::awaitable<void> work, std::string task,
                          std::source_location where);
  std::shared_ptr<State> state_;
};

template <typename Ex>
JoinHandle spawn(const Ex& ex, boost::asio::awaitable<void> work, std::string task, std::source_location where) {
  JoinHandle h;
  h.state_ = std::make_shared<JoinHandle::State>(boost::asio::any_io_executor(ex));
  auto s = h.state_;
  boost::asio::co_spawn(ex, std::move(work),
                        boost::asio::bind_cancellation_slot(
                            s->signal.slot(), [s, task = std::move(task), where](std::exception_ptr e) {
                              if (e && !is_cancellation(e)) report_fault(task, e, where);
                              s->finished.cancel();
                            }));
  return h;
}

}  // namespace ostrivel::async
