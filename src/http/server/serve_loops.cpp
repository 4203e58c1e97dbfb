/*
 * Runs one thread per io_context and counts the live players placed on each. The constructor
 * starts the threads and the destructor stops them. In between, a loop is known by its index,
 * which index_of finds from an executor and take_player_loop picks by load.
 */
#include "http/server/serve_loops.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <string>

#include "base/async/fault.hpp"
#include "fanout/loop_fill.hpp"

namespace ostrivel::http {

unsigned serve_loop_count(unsigned configured) {
  if (configured > 0) return configured;
  // May be 0 when the CPU count is unknown, which the clamp lifts to 1; 6 CPUs give 3 loops, 32
  // give 8.
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw / 2, 1u, 8u);
}

ServeLoops::ServeLoops(unsigned count) {
  count = std::max(count, 1u);
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_shared<boost::asio::io_context>(1));
    player_loads_.push_back(std::make_unique<std::atomic<int>>(0));
  }
  for (unsigned i = 0; i < count; ++i) {
    // The guard keeps an idle loop running until stop(); the thread's own shared pointer keeps the
    // context alive after a detach.
    threads_.emplace_back([io = loops_[i], i] {
      auto guard = boost::asio::make_work_guard(*io);
      async::run_reporting_faults(*io, "HTTP loop " + std::to_string(i));
    });
  }
}

std::size_t ServeLoops::index_of(const boost::asio::any_io_executor& executor) const {
  const auto* context = &boost::asio::query(executor, boost::asio::execution::context);
  for (std::size_t i = 0; i < loops_.size(); ++i)
    if (static_cast<const boost::asio::execution_context*>(loops_[i].get()) == context) return i;
  return loops_.size();
}

std::size_t ServeLoops::take_player_loop() {
  std::vector<int> loads(player_loads_.size());
  for (std::size_t i = 0; i < loads.size(); ++i) loads[i] = player_loads_[i]->load(std::memory_order_relaxed);
  const std::size_t at = fanout::pick_loop(loads);
  // Each take needs one leave_player_loop(at), or the loop keeps counting a player that has gone.
  player_loads_[at]->fetch_add(1, std::memory_order_relaxed);
  return at;
}

ServeLoops::~ServeLoops() {
  for (auto& io : loops_) io->stop();
  for (auto& t : threads_) {
    // The last owner may be a connection on one of these loops: that thread ends by itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

}  // namespace ostrivel::http
