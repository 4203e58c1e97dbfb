#include "main/shutdown.hpp"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "main/panic.hpp"
#include "sdk/plugin/stopping.hpp"

namespace ostrivel::main_app {
namespace {

const Logger log{"ostrivel"};

// What the signal thread has taken; read by start-up and by the wait for the stop.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ShutdownCause> cause;
};

StopSignal& stop_signal() {
  static StopSignal* s = new StopSignal;  // never destroyed: the signal thread outlives main
  return *s;
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The first signal starts the stop; later ones are taken and dropped, the stop being under way.
[[noreturn]] void take_stop_signals(sigset_t set) {
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    auto& s = stop_signal();
    std::lock_guard lk(s.mu);
    if (!s.cause) {
      // The doors refuse new work from the signal on, before anything is stopped.
      sdk::begin_server_stop();
      s.cause = signo == SIGINT ? ShutdownCause::Interrupt : ShutdownCause::Terminate;
    }
    s.cv.notify_all();
  }
}

}  // namespace

void catch_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = stop_set();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) panic("Failed to register SIGTERM handler");
    std::thread(take_stop_signals, set).detach();
  });
}

std::optional<ShutdownCause> stop_requested() {
  auto& s = stop_signal();
  std::lock_guard lk(s.mu);
  return s.cause;
}

ShutdownCause wait_for_stop_signal() {
  catch_stop_signals();
  auto& s = stop_signal();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.cause.has_value(); });
  return *s.cause;
}

void log_stop_signal(ShutdownCause cause) {
  if (cause == ShutdownCause::Interrupt) log.info("Received Ctrl+C, initiating shutdown...");
  else log.info("Received SIGTERM, initiating shutdown...");
}

ShutdownCause wait_for_shutdown_signal() {
  const ShutdownCause cause = wait_for_stop_signal();
  log_stop_signal(cause);
  return cause;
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
  if (plan.finish) plan.finish();
  log.info("Server stopped");
}

void exit_process(int status) {
  log_flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ostrivel::main_app
