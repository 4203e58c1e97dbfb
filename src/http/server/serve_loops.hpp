#pragma once
// The event loops that serve HTTP connections, one thread each. Every loop accepts on the one
// listening socket (through a descriptor of its own), so a connection is accepted, read, routed
// and answered on one thread with no hand-off to another; only blocking work (files, archives)
// leaves for the blocking pool and comes back.
#include <boost/asio/io_context.hpp>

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

 private:
  std::vector<std::shared_ptr<boost::asio::io_context>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrivel::http
