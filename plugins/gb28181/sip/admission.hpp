#pragma once
// What a REGISTER without a SIP password may create: new device ids per source address and
// second. Without a password anybody can name any id from any (spoofed) address, and each new id
// becomes a device row and three requests of ours sent to that address; the bound keeps both to
// what a real site registers at once. Safe to use from any thread.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace plugin_gb28181::sip {

class NewDeviceLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses remembered at once; past it the ones whose second is over are forgotten, and a
  // flood from more addresses within one second starts the count afresh (the bound in all still
  // holds the rows).
  static constexpr std::size_t kMaxAddresses = 65536;

  // `per_second` 0: no bound.
  explicit NewDeviceLimiter(std::uint32_t per_second) : per_second_(per_second) {}
  // Counts one new id from `source` at `now`; false when it is past the address's bound.
  bool allow(const boost::asio::ip::address& source, Clock::time_point now);
  std::size_t addresses() const;

 private:
  struct Window {
    Clock::time_point start;
    std::uint32_t count = 0;
  };
  const std::uint32_t per_second_;
  mutable std::mutex mu_;
  std::map<boost::asio::ip::address, Window> windows_;
};

}  // namespace plugin_gb28181::sip
