#pragma once
// The source a per-address share is kept for. An IPv4-mapped peer is its IPv4 address, and an
// IPv6 peer is one of its /64, which one host or network holds whole (a share per IPv6 address
// there would be no share at all). Text that is no address is its own source.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace ostrivel::sdk::network {

inline std::string source_share_key(std::string_view source) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(source, ec);
  if (ec) return std::string(source);
  if (!address.is_v6()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace ostrivel::sdk::network
