#pragma once
// Event loops that run the sessions, one thread each; a connection stays on one loop, so a
// frame's fan-out to its players wakes no other thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace plugin_rtsp {

class SessionLoops {
 public:
  explicit SessionLoops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto io = std::make_unique<boost::asio::io_context>(1);
      // The loop's reactor is made now: made lazily by the first accepted socket, it would need
      // descriptors of its own, and throw when the process has none left.
      boost::asio::ip::tcp::socket warm_up(*io);
      guards_.push_back(boost::asio::make_work_guard(*io));
      loops_.push_back(std::move(io));
    }
    for (auto& io : loops_) threads_.emplace_back([p = io.get()] { p->run(); });
  }
  ~SessionLoops() { shutdown(); }
  SessionLoops(const SessionLoops&) = delete;
  SessionLoops& operator=(const SessionLoops&) = delete;

  boost::asio::any_io_executor next() { return loops_[next_.fetch_add(1) % loops_.size()]->get_executor(); }

  // Lets the sessions end (their tokens have fired) within a bounded time, then stops.
  void shutdown() {
    if (threads_.empty()) return;
    guards_.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (auto& io : loops_) {
      while (!io->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      io->stop();
    }
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
    threads_.clear();
  }

  static unsigned default_count() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace plugin_rtsp
