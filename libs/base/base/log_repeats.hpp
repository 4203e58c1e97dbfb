#pragma once
// Warnings that outside input can repeat at will (a client that floods its connection with
// messages the server cannot take): the first of each kind is written whole, later ones are
// counted, and the count is written at most once an interval and when the holder ends. Held by
// one connection, so that whatever its client sends, the lines it adds to the log are bounded by
// time and by the kinds of warning, never by what it sends. Not shared between threads.
//   RepeatLog repeats;  // one per connection
//   repeats.warn(log, "Failed to parse signal message: {}", why);
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace ostrivel {

class RepeatLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultInterval{5};

  explicit RepeatLog(Clock::duration interval = kDefaultInterval) : interval_(interval) {}
  ~RepeatLog() { flush(); }
  // Moved with its holder: the counts go along, not twice.
  RepeatLog(RepeatLog&& other) noexcept : interval_(other.interval_), kinds_(std::move(other.kinds_)) {
    other.kinds_.clear();
  }
  RepeatLog(const RepeatLog&) = delete;
  RepeatLog& operator=(const RepeatLog&) = delete;
  RepeatLog& operator=(RepeatLog&&) = delete;

  // For what a client may repeat at will and an operator still wants to see once (a state it
  // toggles on every message).
  template <typename... A>
  void info(const Logger& log, fmt::format_string<A...> f, A&&... a) {
    note(LogLevel::info, log, f, fmt::make_format_args(a...));
  }
  template <typename... A>
  void warn(const Logger& log, fmt::format_string<A...> f, A&&... a) {
    note(LogLevel::warn, log, f, fmt::make_format_args(a...));
  }
  template <typename... A>
  void error(const Logger& log, fmt::format_string<A...> f, A&&... a) {
    note(LogLevel::error, log, f, fmt::make_format_args(a...));
  }

  // Writes the counts not written yet (the holder ends, or wants them out now).
  void flush();
  // How many lines of every kind were counted and not written, in all (for tests).
  std::uint64_t counted() const;

 private:
  struct Kind {
    const char* key = nullptr;  // the format text of the call site
    std::size_t key_size = 0;
    std::string_view module;
    LogLevel level = LogLevel::warn;
    std::uint64_t counted = 0;  // since the last line of this kind
    Clock::time_point told{};   // when the last line of this kind went out
  };
  void note(LogLevel level, const Logger& log, fmt::string_view format, fmt::format_args args);
  static void tell(Kind& k, Clock::time_point now);

  Clock::duration interval_;
  std::vector<Kind> kinds_;  // one per call site that warned: a handful
};

}  // namespace ostrivel
