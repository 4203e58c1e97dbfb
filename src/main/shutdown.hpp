#pragma once
// Waiting for Ctrl+C or SIGTERM, and the ordered shutdown that follows. Both run on the main
// thread while the runtime's worker threads keep serving.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <future>

namespace ostrivel::main_app {

enum class ShutdownCause { Interrupt, Terminate };

// Installs both listeners now and blocks until one fires; logs
// "Received Ctrl+C, initiating shutdown..." or "Received SIGTERM, initiating shutdown...".
ShutdownCause wait_for_shutdown_signal(const boost::asio::any_io_executor& ex);

struct ShutdownPlan {
  // Starts the plugins' stop-all on the runtime; the future is ready when it completed.
  std::function<std::future<void>()> stop_all;
  // Waits until the HTTP accept loop has ended or the deadline passed; true when it ended.
  std::function<bool(std::chrono::steady_clock::time_point deadline)> wait_http;
  // Waits until the gRPC server task has ended or the deadline passed; true when it ended.
  // Empty when no gRPC server was started.
  std::function<bool(std::chrono::steady_clock::time_point deadline)> wait_grpc;
  std::chrono::milliseconds plugin_deadline{3000};
  // The longest wait for the HTTP accept loop to end.
  std::chrono::milliseconds http_deadline{3000};
  // The longest wait for the gRPC server to drain its calls and end (its own drain is bounded
  // at 5 s).
  std::chrono::milliseconds grpc_deadline{6000};
};

// "Stopping all plugins...", the stop-all under its deadline ("All plugins stopped" or
// "Timeout waiting for plugins to stop, forcing shutdown"), the waits for the HTTP and the gRPC
// server and "Server stopped". The caller then ends the process with status 0.
void run_ordered_shutdown(const ShutdownPlan& plan);

// Flushes the log and standard streams and ends the process at once, without waiting for tasks.
[[noreturn]] void exit_process(int status);

}  // namespace ostrivel::main_app
