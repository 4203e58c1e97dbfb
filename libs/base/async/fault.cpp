#include "base/async/fault.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

void run_reporting_faults(boost::asio::io_context& io, std::string_view loop) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      report_fault(loop, std::current_exception());
    }
  }
}

}  // namespace ostrivel::async
