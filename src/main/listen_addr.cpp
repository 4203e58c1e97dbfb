/*
 * Reads a listen address in three tries, by its first character: a leading ':' is a bare port, a
 * leading '[' an IPv6 literal, and the rest is split at a colon as IPv4. A try that fails returns
 * the same fallback at once and does not go on to the next form.
 */
#include "main/listen_addr.hpp"

#include <arpa/inet.h>
#include <charconv>
#include "base/strings.hpp"

namespace ostrivel::main_app {
namespace {

bool parse_port(std::string_view s, std::uint16_t& out) {
  auto v = base::parse_decimal(s, 65535);
  if (v) out = static_cast<std::uint16_t>(*v);
  return v.has_value();
}

}  // namespace

std::string SocketAddress::to_string() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

SocketAddress parse_listen_addr(std::string_view text, std::uint16_t default_port) {
  SocketAddress fallback{"0.0.0.0", default_port, false};
  if (!text.empty() && text.front() == ':') {
    std::uint16_t port = 0;
    if (parse_port(text.substr(1), port)) return SocketAddress{"0.0.0.0", port, false};
    return fallback;
  }
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return fallback;
    // For "[::1]:80" `close` is 4, so the host is the 3 characters "::1" and the port starts at 6.
    std::string host(text.substr(1, close - 1));
    in6_addr a6{};
    std::uint16_t port = 0;
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1 || !parse_port(text.substr(close + 2), port)) return fallback;
    // Writing the parsed bytes back gives one spelling: "0:0:0:0:0:0:0:1" becomes "::1".
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return SocketAddress{buf, port, true};
  }
  // An IPv6 address without brackets, such as "::1:80", splits into "::1" and "80"; inet_pton then
  // refuses the host as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fallback;
  std::string host(text.substr(0, colon));
  in_addr a4{};
  std::uint16_t port = 0;
  // inet_pton accepts only the plain dotted quad, as a socket-address parser does.
  if (::inet_pton(AF_INET, host.c_str(), &a4) != 1 || !parse_port(text.substr(colon + 1), port)) return fallback;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return SocketAddress{buf, port, false};
}

}  // namespace ostrivel::main_app
