#pragma once
// What an accept loop does after a failed accept. When the process (or the system) is out of
// descriptors or buffers the listening socket stays readable, so retrying at once only spins:
// such failures wait a short, growing pause (10 ms doubling to 1 s, back to none after the next
// success). Other failures (a peer that reset before it was accepted) retry at once. The error
// line is written at most once a second (LogLimiter), with the count of failures since the last.
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/log_repeats.hpp"

namespace ostrivel::sdk::network {

class AcceptBackoff {
 public:
  using clock = std::chrono::steady_clock;

  static bool exhausts_resources(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
      return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
  }

  // The pause before the next accept.
  std::chrono::milliseconds on_error(const boost::system::error_code& ec) {
    if (!exhausts_resources(ec)) return std::chrono::milliseconds(0);
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
    return delay_;
  }
  void on_success() { delay_ = std::chrono::milliseconds(0); }


 private:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds delay_{0};
};

// At most one line a second for a listener, however many loops accept on it: the windowed repeat
// counter of libs/base. Thread-safe.
class LogLimiter {
 public:
  using clock = RepeatLog::Clock;
  // True when this event is to be logged; `since_last` is then the number of events (this one
  // included) since the previous line.
  bool should_log(std::uint64_t& since_last, clock::time_point now = clock::now()) {
    const auto v = lines_.take(now);
    if (!v.log) return false;
    since_last = v.held_back + 1;
    return true;
  }

 private:
  RepeatLog::Windowed lines_{1, std::chrono::seconds(1)};
};

}  // namespace ostrivel::sdk::network
