#pragma once
// What an accept loop does after a failed accept. When the process (or the system) is out of
// descriptors or buffers the listening socket stays readable, so retrying at once only spins:
// such failures wait a short, growing pause (10 ms doubling to 1 s, back to none after the next
// success). Other failures (a peer that reset before it was accepted) retry at once. The error
// line is written at most once a second, with the count of failures since the last one.
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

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
    ++failures_;
    if (!exhausts_resources(ec)) return std::chrono::milliseconds(0);
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
    return delay_;
  }
  void on_success() { delay_ = std::chrono::milliseconds(0); }

  // True when this failure is to be logged; `since_last` is then the number of failures
  // (this one included) since the previous line.
  bool should_log(std::uint64_t& since_last, clock::time_point now = clock::now()) {
    if (logged_ && now - last_log_ < std::chrono::seconds(1)) return false;
    logged_ = true;
    last_log_ = now;
    since_last = failures_ - failures_at_log_;
    failures_at_log_ = failures_;
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds delay_{0};
  std::uint64_t failures_ = 0;
  std::uint64_t failures_at_log_ = 0;
  bool logged_ = false;
  clock::time_point last_log_{};
};

}  // namespace ostrivel::sdk::network
