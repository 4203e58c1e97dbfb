#pragma once
// Driving the rooms' coroutines from a test on the test's own thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace ostrivel::room::testing {

// Runs `op` to its end on `io`, one handler at a time, and gives its result.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return f.get();
}

// Runs whatever is ready now, without waiting.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace ostrivel::room::testing
