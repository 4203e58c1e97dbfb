#pragma once
// A budget of log lines for one kind of event that outsiders can cause at will (a failed QUIC
// handshake costs an attacker one forged datagram): at most `per_window` lines in each window,
// the others counted and told with the next line that goes out, so the log keeps a line a
// second or so of a flood, not one per packet.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace plugin_webtransport {

class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;
  LogBudget(std::size_t per_window, Clock::duration window) : per_window_(per_window), window_(window) {}

  struct Verdict {
    bool log = false;
    std::uint64_t held_back = 0;  // when log: lines held back since the last one that went out
  };

  Verdict take(Clock::time_point now = Clock::now()) {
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
    Verdict v{true, held_back_};
    held_back_ = 0;
    return v;
  }

 private:
  std::mutex mu_;
  std::size_t per_window_;
  Clock::duration window_;
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t used_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace plugin_webtransport
