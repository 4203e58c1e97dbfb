#include "http/config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <charconv>

#include "sdk/network/bind.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::size_t websocket_cap(const HttpServerSettings& s) {
  // The cap in force: the descriptor share may have lowered it, and upgrades must still leave
  // places for the API.
  const std::size_t all = std::max<std::size_t>(1, s.connection_gate ? s.connection_gate->max_connections() : s.max_connections);
  const std::size_t below = all > 1 ? all - 1 : 1;
  if (s.max_websockets != 0) return std::min(s.max_websockets, below);
  return std::max<std::size_t>(1, std::min(below, all - all / 10));
}

Result<tcp::endpoint, std::string> resolve_http_listen_addr(std::string_view text) {
  // Read as every listener of the server reads its address, empty for the default.
  return sdk::network::read_listen_addr(text.empty() ? std::string_view(kDefaultListenAddr) : text);
}

}  // namespace ostrivel::http
