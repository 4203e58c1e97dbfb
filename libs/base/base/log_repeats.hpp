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
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

  class Keyed;
  class Windowed;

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

// The same counting for lines that no one connection holds, shared by every thread of a listener.
//
// Keyed: once per source and kind (a caller's address and the reason it was refused, a client
// that asks for a path nothing serves). The entry of a source is kept while it goes on and lapses
// `quiet` after its last line; at most `cap` entries are held, and past them the lines of new
// sources are counted, not written, until old entries lapse: the log grows by a bounded amount
// however many sources there are.
//   static RepeatLog::Keyed refusals(1024, std::chrono::seconds(60));
//   if (refusals.first(address, "invalid stream id")) log.warn("Invalid stream ID: {}", id);
class RepeatLog::Keyed {
 public:
  using Clock = RepeatLog::Clock;
  Keyed(std::size_t cap, Clock::duration quiet) : cap_(cap), quiet_(quiet) {}

  // True when the line of this source and kind is to be written now.
  bool first(std::string_view source, std::string_view kind, Clock::time_point now = Clock::now());
  // The same with its count, for a line that says how often it happened: the first of a source
  // and kind is written, later ones are counted, and the next is written once `quiet` has passed
  // since the last that was, whatever came between. The lines to write now (how many since the
  // last written, this one included), or 0 when this one is only counted.
  std::uint64_t tally(std::string_view source, std::string_view kind, Clock::time_point now = Clock::now());
  // Entries held (for tests).
  std::size_t entries() const;
  // Lines counted and not written, in all.
  std::uint64_t held_back() const;

 private:
  mutable std::mutex mu_;
  std::size_t cap_;
  Clock::duration quiet_;
  std::map<std::pair<std::string, std::string>, Clock::time_point, std::less<>> seen_;  // last line of each
  struct Tally {
    Clock::time_point told{};  // the last line written
    std::uint64_t counted = 0;  // since it
  };
  std::map<std::pair<std::string, std::string>, Tally, std::less<>> tallies_;
  std::uint64_t held_back_ = 0;
};

// Windowed: at most `per_window` lines of one kind in each window, the others counted and told
// with the next line that goes out (for what any datagram can cause, with no source worth keying).
//   static RepeatLog::Windowed failures(10, std::chrono::seconds(10));
//   if (auto v = failures.take(); v.log) { if (v.held_back) log.warn(...); log.error(...); }
class RepeatLog::Windowed {
 public:
  using Clock = RepeatLog::Clock;
  Windowed(std::size_t per_window, Clock::duration window) : per_window_(per_window), window_(window) {}

  struct Verdict {
    bool log = false;
    std::uint64_t held_back = 0;  // when log: lines held back since the last one that went out
  };
  Verdict take(Clock::time_point now = Clock::now());
  // The lines held back since the last one that went out, now told elsewhere (the end of a
  // flood): when there were any, the window starts again as though a line had gone out.
  std::uint64_t take_held_back(Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::size_t per_window_;
  Clock::duration window_;
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t used_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace ostrivel
