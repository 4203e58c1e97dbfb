/*
 * Turns exceptions that escape a task or an event loop into reports: an optional hook sees each
 * one first, then it is logged, and a failure in either step is swallowed. The loop runner then
 * goes back to serving, and calls the idle hook, if one is set, during quiet spells.
 */
#include "base/async/fault.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <utility>

#include "base/log.hpp"

namespace ostrivel::async {
namespace {

const Logger log{"ostrivel::task"};
FaultHook g_hook;

}  // namespace

void set_fault_hook(FaultHook hook) { g_hook = std::move(hook); }

std::string fault_text(std::exception_ptr fault) {
  try {
    // Rethrowing is how the type behind an exception_ptr is reached; a null one skips this and
    // gets the fallback text.
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic payload";
}

bool is_cancellation(std::exception_ptr fault) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void print_fault(std::exception_ptr fault, const std::source_location& where) {
  if (!g_hook || !fault) return;
  try {
    g_hook(fault, where);
  } catch (...) {
    // A report that fails must not become a second fault.
  }
}

void report_fault(std::string_view task, std::exception_ptr fault, const std::source_location& where) {
  print_fault(fault, where);
  try {
    log.error("Task {} panicked: {}", task, fault_text(fault));
  } catch (...) {
  }
}

// Whatever work throws ends here, so the awaiting side sees a normal finish. An operation_aborted
// is reported like any other fault.
boost::asio::awaitable<void> reporting_faults(std::string task, boost::asio::awaitable<void> work,
                                              std::source_location where) {
  std::exception_ptr fault;
  try {
    co_await std::move(work);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) report_fault(task, fault, where);
}

namespace {
std::atomic<LoopIdleHook> g_idle_hook{nullptr};

// Serves until the loop runs out of work or is stopped, calling `hook` on this thread once per
// quiet spell: a second in which it ran no handler.
void run_noting_idle(boost::asio::io_context& io, LoopIdleHook hook) {
  bool quiet = false;
  for (;;) {
    const std::size_t ran = io.run_for(std::chrono::seconds(1));
    // Running out of work also stops the context, so a zero count past this line means a second
    // with work pending but no handler run. Counts of 5, 0, 0, 3, 0 call the hook twice, at the
    // first and the last zero.
    if (io.stopped()) return;
    if (ran != 0) {
      quiet = false;
    } else if (!quiet) {
      quiet = true;
      hook();
    }
  }
}
}  // namespace

void set_loop_idle_hook(LoopIdleHook hook) noexcept { g_idle_hook.store(hook, std::memory_order_release); }

void note_thread_quiet() noexcept {
  if (auto hook = g_idle_hook.load(std::memory_order_acquire)) hook();
}

void run_reporting_faults(boost::asio::io_context& io, std::string_view loop) {
  for (;;) {
    try {
      // The hook is looked up on each entry, so one set while io.run() is serving is noticed only
      // after a fault brings the loop round. An exception from a handler does not stop the
      // context, so serving resumes without restart().
      if (auto hook = g_idle_hook.load(std::memory_order_acquire)) run_noting_idle(io, hook);
      else io.run();
      return;
    } catch (...) {
      report_fault(loop, std::current_exception());
    }
  }
}

}  // namespace ostrivel::async
