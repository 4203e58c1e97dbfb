/*
 * Counts new ids per source address in one-second windows, with the window map guarded by a mutex.
 */
#include "sip/admission.hpp"

namespace plugin_gb28181::sip {

bool NewDeviceLimiter::allow(const boost::asio::ip::address& source, Clock::time_point now) {
  if (per_second_ == 0) return true;
  std::lock_guard l(mu_);
  if (windows_.size() >= kMaxAddresses && !windows_.count(source)) {
    std::erase_if(windows_, [&](const auto& e) { return now - e.second.start >= std::chrono::seconds(1); });
    if (windows_.size() >= kMaxAddresses) windows_.clear();
  }
  auto& w = windows_[source];
  // A window opens with the address's first id. With a bound of 2, ids at 0, 0.3 and 0.9 s give
  // true, true and false, and one at 1.0 s opens a new window.
  if (w.count == 0 || now - w.start >= std::chrono::seconds(1)) {
    w.start = now;
    w.count = 0;
  }
  if (w.count >= per_second_) return false;
  ++w.count;
  return true;
}

std::size_t NewDeviceLimiter::addresses() const {
  std::lock_guard l(mu_);
  return windows_.size();
}

}  // namespace plugin_gb28181::sip
