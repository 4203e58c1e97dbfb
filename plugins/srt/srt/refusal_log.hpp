#pragma once
// Which refusals of SRT callers have been logged. A refused caller calls again at once, dozens of
// times a second, so each refusal is logged once per caller and reason: the entry is kept while
// the caller keeps calling and lapses `quiet` after its last attempt. At most `cap` entries are
// held; past them, refusals of new callers are counted and not logged until entries lapse.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace plugin_srt {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  RefusalLog(std::size_t cap, Clock::duration quiet) : cap_(cap), quiet_(quiet) {}

  // True when this refusal is to be logged now.
  bool first(const std::string& caller, const std::string& reason, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(caller, reason);
    if (auto it = seen_.find(key); it != seen_.end()) {
      const bool lapsed = now - it->second >= quiet_;
      it->second = now;
      if (!lapsed) ++held_back_;
      return lapsed;
    }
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
  std::size_t entries() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::uint64_t held_back() const {
    std::lock_guard lock(mu_);
    return held_back_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t cap_;
  Clock::duration quiet_;
  std::map<std::pair<std::string, std::string>, Clock::time_point> seen_;  // last attempt
  std::uint64_t held_back_ = 0;
};

}  // namespace plugin_srt
