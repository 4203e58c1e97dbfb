/*
 * Limits how many UDP pairs one client address may hold at once. A successful take counts one and
 * hands out a lease carrying the counted form of the address, and give_back uncounts it under the
 * same mutex.
 */
#include "rtsp/udp_pairs.hpp"

namespace plugin_rtsp {

namespace {

// An IPv6 client can pick any address of its /64 at will: the prefix is what it holds.
boost::asio::ip::address counted_as(const boost::asio::ip::address& a) {
  if (!a.is_v6()) return a;
  auto bytes = a.to_v6().to_bytes();
  if (a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace

std::unique_ptr<UdpPairBudget::Lease> UdpPairBudget::take(const boost::asio::ip::address& client) {
  const auto addr = counted_as(client);
  {
    std::lock_guard lock(mu_);
    auto& n = held_[addr];
    if (n >= per_address_) {
      // Only a limit of 0 gets here with n at 0; the entry that operator[] just made is removed
      // again.
      if (n == 0) held_.erase(addr);
      return nullptr;
    }
    ++n;
  }
  return std::make_unique<Lease>(shared_from_this(), addr);
}

std::size_t UdpPairBudget::held(const boost::asio::ip::address& client) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(counted_as(client));
  return it == held_.end() ? 0 : it->second;
}

// Expects the form counted_as returns.
void UdpPairBudget::give_back(const boost::asio::ip::address& addr) {
  std::lock_guard lock(mu_);
  auto it = held_.find(addr);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace plugin_rtsp
