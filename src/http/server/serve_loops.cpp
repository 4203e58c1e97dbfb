#include "http/server/serve_loops.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <string>

#include "base/async/fault.hpp"

namespace ostrivel::http {

unsigned serve_loop_count(unsigned configured) {
  if (configured > 0) return configured;
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw / 2, 1u, 8u);
}

ServeLoops::ServeLoops(unsigned count) {
  count = std::max(count, 1u);
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_shared<boost::asio::io_context>(1));
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([io = loops_[i], i] {
      auto guard = boost::asio::make_work_guard(*io);
      async::run_reporting_faults(*io, "HTTP loop " + std::to_string(i));
    });
  }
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
