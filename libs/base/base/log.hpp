#pragma once
// Levelled logging, one event per line, tagged with the module path:
//   2026-12-19T01:30:03.882743Z  info ostrivel::core::buffer: message
// Usage: static const ostrivel::Logger log{"ostrivel::core::buffer"}; log.info("x={}", 1);
#include <fmt/core.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace ostrivel {

enum class LogLevel { trace = 0, debug, info, warn, error, off };

// Sets the process-wide level ("error", "warn", "info", "debug", "trace"); unknown texts keep the level.
void set_log_level(std::string_view level);
void set_log_level(LogLevel level);
LogLevel log_level();
// Adds a file that receives every line too (appended).
bool add_log_file(const std::string& path);
// Writes one already formatted event. Each line goes out whole, never mixed with another. Warnings
// and errors are written when they are logged; lower levels are gathered for a few milliseconds
// and written in batches by a writer thread (log_flush and the end of the process write them).
void log_write(LogLevel level, std::string_view module, std::string_view message);
// The same for a message of several pieces, written one after another without a copy of their own.
void log_write_pieces(LogLevel level, std::string_view module, std::initializer_list<std::string_view> message);
// Formats the message straight into the line.
void log_vwrite(LogLevel level, std::string_view module, fmt::string_view format, fmt::format_args args);
// Writes the gathered lines, then flushes what was written through stdio.
void log_flush();

class Logger {
 public:
  constexpr explicit Logger(std::string_view module) : module_(module) {}
  std::string_view module() const { return module_; }
  bool enabled(LogLevel l) const { return l >= log_level(); }

  template <typename... A> void trace(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::trace, f, std::forward<A>(a)...); }
  template <typename... A> void debug(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::debug, f, std::forward<A>(a)...); }
  template <typename... A> void info(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::info, f, std::forward<A>(a)...); }
  template <typename... A> void warn(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::warn, f, std::forward<A>(a)...); }
  template <typename... A> void error(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::error, f, std::forward<A>(a)...); }

 private:
  template <typename... A>
  void emit(LogLevel l, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(l)) return;
    log_vwrite(l, module_, f, fmt::make_format_args(a...));
  }
  std::string_view module_;
};

}  // namespace ostrivel
