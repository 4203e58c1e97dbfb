/*
 * Learns the host's own address from the system's routing choice: connecting a UDP socket fixes
 * its source address, which is then read back. Targets are tried in order, and one that fails at
 * any step is skipped for the next.
 */
#include "gb28181/local_ip.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace plugin_gb28181 {

namespace asio = boost::asio;
using asio::ip::udp;

std::vector<std::string> default_local_ip_targets() { return {"8.8.8.8:80", "1.1.1.1:80", "114.114.114.114:80"}; }

std::string get_local_ip(const std::vector<std::string>& targets) {
  asio::io_context io;
  for (const auto& t : targets) {
    auto colon = t.rfind(':');
    if (colon == std::string::npos) continue;
    boost::system::error_code ec;
    // Takes literal IPv4 addresses only, so a host name is skipped and no name lookup happens.
    auto addr = asio::ip::make_address_v4(t.substr(0, colon), ec);
    if (ec) continue;
    unsigned long port = 0;
    try {
      port = std::stoul(t.substr(colon + 1));
    } catch (...) {
      continue;
    }
    udp::socket s(io);
    s.open(udp::v4(), ec);
    if (ec) continue;
    s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) continue;
    s.connect(udp::endpoint(addr, static_cast<unsigned short>(port)), ec);
    if (ec) continue;
    auto local = s.local_endpoint(ec);
    if (ec || local.address().is_loopback()) continue;
    return local.address().to_string();
  }
  boost::system::error_code ec;
  udp::socket s(io);
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return "127.0.0.1";
  auto local = s.local_endpoint(ec);
  if (ec) return "127.0.0.1";
  return local.address().to_string();
}

}  // namespace plugin_gb28181
