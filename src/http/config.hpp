#pragma once
// Settings of the HTTP server, filled by start-up from the `http` configuration section.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/network/accept_loop.hpp"

namespace ostrivel::http {

struct HttpServerSettings {
  std::string listen_addr = "0.0.0.0:8180";
  bool cors = false;
  std::vector<std::string> cors_origins;
  // Largest request body read into memory; a larger announced body is answered 413.
  std::uint64_t max_body_bytes = 16ull * 1024 * 1024;
  // Time allowed for the whole request head and body to arrive.
  std::chrono::seconds read_timeout{30};
  // Time allowed for one write to the client.
  std::chrono::seconds write_timeout{30};
  // How long a persistent connection may wait for its next request; 0 closes every connection
  // after its first reply.
  std::chrono::seconds idle_timeout{15};
  // Requests one connection may carry; the reply to the last says that the connection closes.
  unsigned max_requests_per_connection = 1000;
  // Event loops (threads) that serve connections; 0 picks one per two CPUs, 1 to 8.
  unsigned threads = 0;
  // Open connections the listener serves at once; one more is closed as soon as it is accepted,
  // so idle sockets cannot pin memory without bound.
  std::size_t max_connections = 10000;
  // Of those, what one client address may hold (0: a tenth of max_connections). Behind a reverse
  // proxy every client comes from the proxy's address: set it to max_connections there.
  std::size_t max_connections_per_address = 0;
  // The count of open connections against those bounds. Start-up makes it, so that the process's
  // descriptor share knows the cap before any listener runs; without one the listener makes its own.
  std::shared_ptr<sdk::network::ConnectionGate> connection_gate;
  // Of those, how many may be upgraded WebSockets at once (0: nine in ten of max_connections), so
  // that upgrades held open cannot take the places of the API, HLS and WHIP/WHEP clients; an
  // upgrade past it is answered 503.
  std::size_t max_websockets = 0;
  // A WebSocket peer that has sent nothing for this long is pinged, and closed when it has still
  // sent nothing this long after the ping (its pongs and keep-alives count).
  std::chrono::seconds websocket_ping_after{20};
  // The server's guard, for the event streams the server answers itself that give out
  // configuration (the test cases with their addresses); none: the loopback rule's guard.
  std::shared_ptr<const sdk::http::AccessGuard> guard;
};

// The bound on upgraded WebSockets that `s` means: below max_connections whenever that leaves a place.
std::size_t websocket_cap(const HttpServerSettings& s);

inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:8180";

// The listen address: ":port" means all IPv4 interfaces, an empty text the default "0.0.0.0:8180",
// a literal "ip:port" or "[ipv6]:port" is taken as is and a "host:port" binds the first address the
// name resolves to. Anything else is an error naming the text.
Result<boost::asio::ip::tcp::endpoint, std::string> resolve_http_listen_addr(std::string_view text);

}  // namespace ostrivel::http
