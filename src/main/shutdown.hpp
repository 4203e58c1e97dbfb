#pragma once
// Waiting for Ctrl+C or SIGTERM, and the ordered shutdown that follows. Both run on the main
// thread while the runtime's worker threads keep serving.
#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace ostrivel::main_app {

enum class ShutdownCause { Interrupt, Terminate };

// Blocks SIGTERM and SIGINT in the calling thread and starts the one thread that takes them. Called
// first thing in main: every thread started later inherits the mask, so neither signal can end the
// process by its default action in the middle of start-up (a transaction cut, no stop lines).
// Calling it again does nothing.
void catch_stop_signals();

// The signal that asked for the stop, once one came; none before. Start-up asks between its steps.
std::optional<ShutdownCause> stop_requested();

// Blocks until a stop signal has come (at once when one came already).
ShutdownCause wait_for_stop_signal();

// Logs "Received Ctrl+C, initiating shutdown..." or "Received SIGTERM, initiating shutdown...".
void log_stop_signal(ShutdownCause cause);

// Blocks until a stop signal has come and logs it.
ShutdownCause wait_for_shutdown_signal();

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
  // Runs after the servers have stopped and before "Server stopped": whatever still logs or
  // writes to the database ends here (it bounds its own waits).
  std::function<void()> finish;
};

// "Stopping all plugins...", the stop-all under its deadline ("All plugins stopped" or
// "Timeout waiting for plugins to stop, forcing shutdown"), the waits for the HTTP and the gRPC
// server, then `finish` (the work that still writes: start-up work, final flushes), and last
// "Server stopped". The caller then ends the process with status 0.
void run_ordered_shutdown(const ShutdownPlan& plan);

// Flushes the log and standard streams and ends the process at once, without waiting for tasks.
[[noreturn]] void exit_process(int status);

}  // namespace ostrivel::main_app
