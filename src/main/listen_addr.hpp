#pragma once
// The listen-address rule of start-up: ":port" is every IPv4 interface with that port, a literal
// "ip:port" or "[ipv6]:port" is taken as is, and anything else gives 0.0.0.0 with the default port.
// Host names are not resolved. Never fails.
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrivel::main_app {

struct SocketAddress {
  std::string ip;  // text form without brackets
  std::uint16_t port = 0;
  bool v6 = false;
  std::string to_string() const;  // "1.2.3.4:80" or "[::1]:80"
};

SocketAddress parse_listen_addr(std::string_view text, std::uint16_t default_port);

}  // namespace ostrivel::main_app
