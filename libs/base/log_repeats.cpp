/*
 * Thins out repeated log lines by counting repeats and reporting them later. RepeatLog writes
 * lines itself: the first of a kind goes out in full, later ones only raise a count until a
 * summary line tells it. Its Keyed and Windowed helpers write nothing and return a decision for
 * the caller to act on. They lock a mutex in each method, while RepeatLog's own methods lock
 * nothing, so calls on one RepeatLog must not overlap.
 */
#include "base/log_repeats.hpp"

#include <fmt/format.h>

#include <utility>

namespace ostrivel {

namespace {

// The format text with its arguments left out ("Failed to parse signal message: ..."): the
// counted lines differ in them, and the count stands for all.
std::string shape_of(std::string_view format) {
  // Doubled braces are literal ones: "a {{{}}}" becomes "a {...}".
  std::string out;
  out.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
      out += c;
      ++i;
    } else if (c == '{') {
      const auto end = format.find('}', i);
      if (end == std::string_view::npos) break;
      out += "...";
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void RepeatLog::note(LogLevel level, const Logger& log, fmt::string_view format, fmt::format_args args) {
  if (!log.enabled(level)) return;
  const auto now = Clock::now();
  for (auto& k : kinds_) {
    // Formats match by address and size, not by text, so the format's characters must outlive this
    // object; tell reads them again.
    if (k.key != format.data() || k.key_size != format.size() || k.module != log.module()) continue;
    ++k.counted;
    // The current line is already counted here, so the summary includes it. Time is checked only
    // when a line arrives; counts left after the last one wait for flush.
    if (now - k.told >= interval_) tell(k, now);
    return;
  }
  Kind k;
  k.key = format.data();
  k.key_size = format.size();
  k.module = log.module();
  k.level = level;
  k.told = now;
  kinds_.push_back(k);
  log_vwrite(level, log.module(), format, args);
}

void RepeatLog::tell(Kind& k, Clock::time_point now) {
  const std::string line = fmt::format("{} (repeated {} more times)", shape_of(std::string_view(k.key, k.key_size)),
                                       k.counted);
  log_write(k.level, k.module, line);
  k.counted = 0;
  k.told = now;
}

void RepeatLog::flush() {
  const auto now = Clock::now();
  for (auto& k : kinds_)
    if (k.counted != 0) tell(k, now);
}

std::uint64_t RepeatLog::counted() const {
  std::uint64_t n = 0;
  for (const auto& k : kinds_) n += k.counted;
  return n;
}

bool RepeatLog::Keyed::first(std::string_view source, std::string_view kind, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(source), std::string(kind));
  if (auto it = seen_.find(key); it != seen_.end()) {
    const bool lapsed = now - it->second >= quiet_;
    // Held-back sightings restart the quiet time too: with quiet_ at 10 s, calls at 0, 8 and 16 s
    // return true, false, false.
    it->second = now;
    if (!lapsed) ++held_back_;
    return lapsed;
  }
  // Lapsed entries are dropped only when the table is full; if none has lapsed, a new key is
  // refused.
  if (seen_.size() >= cap_) {
    for (auto it = seen_.begin(); it != seen_.end();) it = now - it->second >= quiet_ ? seen_.erase(it) : std::next(it);
  }
  if (seen_.size() >= cap_) {
    ++held_back_;
    return false;
  }
  seen_.emplace(std::move(key), now);
  return true;
}

std::uint64_t RepeatLog::Keyed::tally(std::string_view source, std::string_view kind, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(source), std::string(kind));
  if (auto it = tallies_.find(key); it != tallies_.end()) {
    Tally& t = it->second;
    ++t.counted;
    // Unlike in first, told moves only when a count is returned: with quiet_ at 10 s, calls at 0,
    // 8 and 16 s return 1, 0, 2.
    if (now - t.told < quiet_) {
      ++held_back_;
      return 0;
    }
    t.told = now;
    return std::exchange(t.counted, 0);
  }
  if (tallies_.size() >= cap_) {
    for (auto it = tallies_.begin(); it != tallies_.end();)
      it = now - it->second.told >= quiet_ ? tallies_.erase(it) : std::next(it);
  }
  if (tallies_.size() >= cap_) {
    ++held_back_;
    return 0;
  }
  tallies_.emplace(std::move(key), Tally{now, 0});
  return 1;
}

std::size_t RepeatLog::Keyed::entries() const {
  std::lock_guard lock(mu_);
  return seen_.size() + tallies_.size();
}

std::uint64_t RepeatLog::Keyed::held_back() const {
  std::lock_guard lock(mu_);
  return held_back_;
}

RepeatLog::Windowed::Verdict RepeatLog::Windowed::take(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!started_ || now - window_start_ >= window_) {
    started_ = true;
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= per_window_) {
    ++held_back_;
    return {};
  }
  ++used_;
  // The first line let through carries the number refused since the last report, even from earlier
  // windows.
  Verdict v{true, held_back_};
  held_back_ = 0;
  return v;
}

std::uint64_t RepeatLog::Windowed::take_held_back(Clock::time_point now) {
  std::lock_guard lock(mu_);
  const std::uint64_t n = std::exchange(held_back_, 0);
  if (n > 0) {
    started_ = true;
    window_start_ = now;
    // Reporting a count opens a window that is already used up, so take refuses until window_ has
    // passed.
    used_ = per_window_;
  }
  return n;
}

}  // namespace ostrivel
