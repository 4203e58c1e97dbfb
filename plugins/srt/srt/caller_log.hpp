#pragma once
// The lines an SRT caller's attempts cause (a refusal, a publisher that cannot be created, a
// deadline), through the repeat counter of each caller address: a caller that calls again and
// again from new ports writes each kind of line once, then counts. An address's counter is let go
// (writing its counts) once the address has been quiet for `quiet`; past `max_callers` addresses,
// new ones share one counter. Shared by libsrt's threads and the server's, hence the lock.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "base/log_repeats.hpp"

namespace plugin_srt {

class CallerLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CallerLog(std::size_t max_callers = 1024, Clock::duration quiet = std::chrono::seconds(60))
      : max_callers_(max_callers), quiet_(quiet) {}

  // Runs `write(RepeatLog&)` with the address's counter.
  template <typename F>
  void with(const std::string& caller, F&& write, Clock::time_point now = Clock::now()) {
    std::lock_guard lk(mu_);
    auto it = callers_.find(caller);
    if (it == callers_.end()) {
      if (callers_.size() >= max_callers_) prune_locked(now);
      if (callers_.size() >= max_callers_) {
        write(overflow_);
        return;
      }
      it = callers_.emplace(std::piecewise_construct, std::forward_as_tuple(caller), std::forward_as_tuple()).first;
    }
    it->second.last = now;
    write(it->second.repeats);
  }
  // Lets go of the counters of quiet addresses (their counts are written).
  void prune(Clock::time_point now = Clock::now()) {
    std::lock_guard lk(mu_);
    prune_locked(now);
  }
  std::size_t callers() const {
    std::lock_guard lk(mu_);
    return callers_.size();
  }

 private:
  struct Entry {
    ostrivel::RepeatLog repeats;
    Clock::time_point last{};
  };
  void prune_locked(Clock::time_point now) {
    for (auto it = callers_.begin(); it != callers_.end();)
      it = now - it->second.last >= quiet_ ? callers_.erase(it) : std::next(it);
  }

  mutable std::mutex mu_;
  std::size_t max_callers_;
  Clock::duration quiet_;
  std::map<std::string, Entry> callers_;
  ostrivel::RepeatLog overflow_;
};

}  // namespace plugin_srt
