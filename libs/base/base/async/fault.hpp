#pragma once
// Faults (exceptions) that escape a task, a handler or an event loop. They are reported where
// they are caught: the process-wide report (the short block on standard error that start-up
// installs) and one error line naming the task. Reporting never ends the process; the task that
// faulted ends, everything else goes on.
//
//   asio::co_spawn(ex, session(...), async::report_faults("RTMP:" + peer));
//   async::run_reporting_faults(io, "HTTP loop 0");   // run() again after a faulting handler
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace ostrivel::async {

// Writes the report of one fault; `where` is the place the faulting task was started.
using FaultHook = std::function<void(std::exception_ptr fault, const std::source_location& where)>;

// Replaces the report (start-up installs the panic block). Not synchronised: set it before
// any task runs. Without a hook nothing but the log line is written.
void set_fault_hook(FaultHook hook);

// The report alone (an HTTP handler's fault is answered and logged by the router itself).
void print_fault(std::exception_ptr fault, const std::source_location& where = std::source_location::current());

// The report, then ERROR "Task {} panicked: {}" (task name, the exception's text).
void report_fault(std::string_view task, std::exception_ptr fault,
                  const std::source_location& where = std::source_location::current());

// True for the operation_aborted error an aborted coroutine ends with.
bool is_cancellation(std::exception_ptr fault);

// The exception's text; "unknown panic payload" for anything that is not a std::exception.
std::string fault_text(std::exception_ptr fault);

// A co_spawn completion handler that reports a fault of the spawned coroutine under `task`.
class FaultReporter {
 public:
  FaultReporter(std::string task, std::source_location where) : task_(std::move(task)), where_(where) {}
  void operator()(std::exception_ptr fault) const {
    if (fault) report_fault(task_, fault, where_);
  }

 private:
  std::string task_;
  std::source_location where_;
};

inline FaultReporter report_faults(std::string task, std::source_location where = std::source_location::current()) {
  return FaultReporter(std::move(task), where);
}

// Awaits `work`; a fault is reported under `task` and ends only this coroutine.
boost::asio::awaitable<void> reporting_faults(std::string task, boost::asio::awaitable<void> work,
                                              std::source_location where = std::source_location::current());

// Runs the loop until it runs out of work or is stopped; a handler that throws is reported
// under `loop` and the loop goes on serving the rest. A thread of the loop that has run no
// handler for a second calls the idle hook once (until it has run handlers again).
void run_reporting_faults(boost::asio::io_context& io, std::string_view loop);

// What an event-loop thread does when it goes quiet; none by default. The server binary sets it
// before any loop runs (its allocator hands the thread's cached memory back there), so that what
// a load left in the caches of loops that are now idle does not stay with the process.
using LoopIdleHook = void (*)() noexcept;
void set_loop_idle_hook(LoopIdleHook hook) noexcept;
// Calls the idle hook, if any, on this thread: for a worker that is not an event loop (a pool's
// thread waiting for its next job) once it has gone quiet.
void note_thread_quiet() noexcept;

}  // namespace ostrivel::async
