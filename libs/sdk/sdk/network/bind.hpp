#pragma once
// Opening TCP listeners for plugins. Pulls in Boost.Asio's TCP types; include where listeners are made.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::sdk::network {

// Binds a TCP listener: socket closed on exec, SO_REUSEADDR (not SO_REUSEPORT, so a second server
// on a taken port fails instead of sharing it), non-blocking, bind, listen with a backlog of 1024.
// Returns the operating system's error of the failing step (EADDRINUSE, EACCES, EADDRNOTAVAIL ...).
Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_tcp_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& addr);

// Parses a listen address: "ip:port", "[ipv6]:port", ":port" (all IPv4 interfaces) or "host:port",
// resolving a host name to its addresses. Errors are texts naming the address and the cause.
Result<std::vector<boost::asio::ip::tcp::endpoint>, std::string> resolve_listen_addr(std::string_view text);

// The same forms with an IP literal for the host (names refused): for listeners whose address
// must not depend on name resolution at start-up.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_literal(std::string_view text);

// The one reading of a listener's address, for every listener of the server: an IP literal with a
// port ("ip:port", "[ipv6]:port", ":port" for every IPv4 interface), or a host name with a port,
// resolved once when it is read ("localhost" is the IPv4 loopback, without asking the resolver;
// another name gives its first address, IPv4 first). An address that does not read or resolve is
// an error naming it, never a default: a listener falling back to every interface would open a
// door the operator did not write.
Result<boost::asio::ip::tcp::endpoint, std::string> read_listen_addr(std::string_view text);

// resolve_listen_addr, then bind_tcp_listener on the first address that binds. The error text names
// the address and the real cause ("Failed to bind 127.0.0.1:1935: Address already in use").
Result<boost::asio::ip::tcp::acceptor, std::string> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                                      std::string_view listen_addr);

}  // namespace ostrivel::sdk::network
