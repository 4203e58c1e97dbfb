#include "http/config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <charconv>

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
  std::string addr(text);
  if (addr.empty()) addr = kDefaultListenAddr;
  if (addr.front() == ':') addr = "0.0.0.0" + addr;

  std::string host;
  std::string port_text;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return Err{"invalid listen address '" + std::string(text) + "'"};
    host = addr.substr(1, close - 1);
    port_text = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || addr.find(':') != colon)
      return Err{"invalid listen address '" + std::string(text) + "': expected host:port"};
    host = addr.substr(0, colon);
    port_text = addr.substr(colon + 1);
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
    return Err{"invalid port in listen address '" + std::string(text) + "'"};

  boost::system::error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (!aec) return tcp::endpoint(ip, static_cast<unsigned short>(port));
  if (host.empty()) return Err{"invalid listen address '" + std::string(text) + "': missing host"};

  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(host, port_text, tcp::resolver::passive | tcp::resolver::numeric_service, aec);
  if (aec || results.empty())
    return Err{"cannot resolve listen address '" + std::string(text) + "': " +
               (aec ? aec.message() : std::string("no addresses"))};
  return results.begin()->endpoint();
}

}  // namespace ostrivel::http
