#include "main/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "main/panic.hpp"

namespace ostrivel::main_app {
namespace {
const Logger log{"ostrivel"};
}

ShutdownCause wait_for_shutdown_signal(const boost::asio::any_io_executor& ex) {
  boost::system::error_code ec;
  boost::asio::signal_set signals(ex);
  signals.add(SIGTERM, ec);
  if (ec) panic("Failed to register SIGTERM handler");
  boost::system::error_code int_ec;
  signals.add(SIGINT, int_ec);
  if (int_ec) {
    // Without an interrupt listener the wait ends at once.
    log.info("Received Ctrl+C, initiating shutdown...");
    return ShutdownCause::Interrupt;
  }
  std::promise<int> got;
  auto fut = got.get_future();
  signals.async_wait([&got](const boost::system::error_code& e, int signo) { got.set_value(e ? SIGTERM : signo); });
  int signo = fut.get();
  signals.cancel(ec);
  if (signo == SIGINT) {
    log.info("Received Ctrl+C, initiating shutdown...");
    return ShutdownCause::Interrupt;
  }
  log.info("Received SIGTERM, initiating shutdown...");
  return ShutdownCause::Terminate;
}

void run_ordered_shutdown(const ShutdownPlan& plan) {
  log.info("Stopping all plugins...");
  auto deadline = std::chrono::steady_clock::now() + plan.plugin_deadline;
  bool done = true;
  if (plan.stop_all) {
    auto fut = plan.stop_all();
    done = fut.wait_until(deadline) == std::future_status::ready;
    if (done) {
      try {
        fut.get();
      } catch (const std::exception& e) {
        log.warn("Error stopping plugins: {}", e.what());
      }
    }
  }
  if (done) log.info("All plugins stopped");
  else log.warn("Timeout waiting for plugins to stop, forcing shutdown");
  log.info("Waiting for HTTP server to stop...");
  if (plan.wait_http && !plan.wait_http(std::chrono::steady_clock::now() + plan.http_deadline))
    log.warn("HTTP server did not stop within {} ms", plan.http_deadline.count());
  log.info("Waiting for gRPC server to stop...");
  if (plan.wait_grpc && !plan.wait_grpc(std::chrono::steady_clock::now() + plan.grpc_deadline))
    log.warn("gRPC server did not stop within {} ms", plan.grpc_deadline.count());
  log.info("Server stopped");
}

void exit_process(int status) {
  log_flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ostrivel::main_app
