#include "main/panic.hpp"

#include <exception>
#include <fmt/format.h>
#include <unistd.h>

#include "base/async/fault.hpp"
#include "base/log.hpp"

namespace ostrivel::main_app {
namespace {

void write_all(std::FILE* out, const std::string& text) {
  // One write per piece; a failing standard error is ignored rather than faulting again.
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

}  // namespace

void report_panic(std::string_view file, unsigned line, unsigned column, const std::optional<std::string>& message,
                  std::FILE* out) {
  try {
    write_all(out, "\n=== PANIC DETECTED ===\n");
    write_all(out, fmt::format("Location: {}:{}:{}\n", file, line, column));
    if (message) write_all(out, fmt::format("Message: {}\n", *message));
    write_all(out, "======================\n\n");
  } catch (...) {
  }
}

void panic(std::string_view message, std::source_location loc) {
  std::string text(message);
  report_panic(loc.file_name(), loc.line(), loc.column(), text);
  throw PanicError(text);
}

void die_of_exception(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
    report_panic("<unknown>", 0, 0, std::nullopt);
  } catch (const PanicError&) {
    // already reported where it was raised
  } catch (const std::exception& ex) {
    report_panic("<unknown>", 0, 0, std::string(ex.what()));
  } catch (...) {
    report_panic("<unknown>", 0, 0, std::nullopt);
  }
  log_flush();
  std::_Exit(101);
}

void report_fault_block(std::exception_ptr e, const std::source_location& where) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const PanicError&) {
    // already reported where it was raised
  } catch (const std::exception& ex) {
    report_panic(where.file_name(), where.line(), where.column(), std::string(ex.what()));
  } catch (...) {
    report_panic(where.file_name(), where.line(), where.column(), std::nullopt);
  }
}

void install_panic_hook() {
  // Faults caught by tasks, handlers and loops print the block where they are caught; the
  // process goes on. Only an exception that nothing catches ends it.
  async::set_fault_hook(report_fault_block);
  std::set_terminate([] { die_of_exception(std::current_exception()); });
}

}  // namespace ostrivel::main_app
