#pragma once
// The process's own short report of a fatal fault ("panic") on standard error.
#include <cstdio>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrivel::main_app {

// Writes the report block: a blank line, "=== PANIC DETECTED ===", "Location: file:line:column",
// "Message: ..." when there is a message, and a closing line of 22 equals signs with a blank line.
// Each line is one write, so concurrent reports interleave only line by line. Never throws.
void report_panic(std::string_view file, unsigned line, unsigned column, const std::optional<std::string>& message,
                  std::FILE* out = stderr);

// A fault that has already been reported; it unwinds like any exception.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reports the fault at the caller's location and throws PanicError.
[[noreturn]] void panic(std::string_view message, std::source_location loc = std::source_location::current());

// Installs the report of faults caught by tasks, handlers and event loops (the block above, at
// the place the faulting task was started; the process goes on), and the handler for exceptions
// that nobody catches, which reports them (once) and ends the process with status 101.
void install_panic_hook();

// The block for a caught fault (PanicError: already reported where it was raised).
void report_fault_block(std::exception_ptr e, const std::source_location& where);

// The report for an exception that escaped (PanicError: already reported), then status 101.
[[noreturn]] void die_of_exception(std::exception_ptr e);

}  // namespace ostrivel::main_app
