#pragma once
// How many UDP port pairs the connections of each client address hold. Anyone may open
// connections and SETUP over UDP; without a bound per address one client takes the whole port
// range and every other UDP SETUP fails until its sessions time out.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "base/log_repeats.hpp"

namespace plugin_rtsp {

class UdpPairBudget : public std::enable_shared_from_this<UdpPairBudget> {
 public:
  // One pair held by one track of one connection; given back when it is destroyed.
  class Lease {
   public:
    Lease(std::shared_ptr<UdpPairBudget> owner, boost::asio::ip::address addr)
        : owner_(std::move(owner)), addr_(std::move(addr)) {}
    ~Lease() { owner_->give_back(addr_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    std::shared_ptr<UdpPairBudget> owner_;
    boost::asio::ip::address addr_;
  };

  static std::shared_ptr<UdpPairBudget> create(std::size_t per_address) {
    return std::shared_ptr<UdpPairBudget>(new UdpPairBudget(per_address));
  }

  // A lease for one more pair of `client`; nothing when its address holds its bound already.
  // The addresses of one IPv6 /64 count as one.
  std::unique_ptr<Lease> take(const boost::asio::ip::address& client);
  std::size_t held(const boost::asio::ip::address& client) const;
  std::size_t per_address() const { return per_address_; }

  // The warnings of SETUP that any client can cause at will, written once and then counted for
  // every session of the listener together.
  template <typename F>
  void with_repeats(F&& f) {
    std::lock_guard lock(log_mu_);
    f(repeats_);
  }

 private:
  explicit UdpPairBudget(std::size_t per_address) : per_address_(per_address) {}
  void give_back(const boost::asio::ip::address& addr);

  const std::size_t per_address_;
  mutable std::mutex mu_;
  std::map<boost::asio::ip::address, std::size_t> held_;
  std::mutex log_mu_;
  ostrivel::RepeatLog repeats_;
};

}  // namespace plugin_rtsp
