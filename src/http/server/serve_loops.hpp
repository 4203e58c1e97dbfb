#pragma once
// The event loops that serve HTTP connections, one thread each. Every loop accepts on the one
// listening socket (through a descriptor of its own), so a connection is accepted, read, routed
// and answered on one thread with no hand-off to another; only blocking work (files, archives)
// leaves for the blocking pool and comes back.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrivel::http {

// `configured` loops, or for 0 one per two CPUs (1 to 8).
unsigned serve_loop_count(unsigned configured);

class ServeLoops {
 public:
  explicit ServeLoops(unsigned count);
  ~ServeLoops();
  ServeLoops(const ServeLoops&) = delete;
  ServeLoops& operator=(const ServeLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t i) { return *loops_[i]; }
  // The loop that runs `executor`; size() when it is none of these.
  std::size_t index_of(const boost::asio::any_io_executor& executor) const;

  // Live players (HTTP-FLV, WS-FLV) fill one loop before the next, as fanout::pick_loop places them.
  // The loop for a new player, counted there until leave_player_loop().
  std::size_t take_player_loop();
  void leave_player_loop(std::size_t i) { player_loads_[i]->fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::vector<std::shared_ptr<boost::asio::io_context>> loops_;
  std::vector<std::unique_ptr<std::atomic<int>>> player_loads_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrivel::http
