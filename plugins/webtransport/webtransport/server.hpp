#pragma once
// The server task (certificate, TLS settings, endpoint, accept loop) and the task of each
// connection. Everything runs on the strand the server task is spawned on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "codec/media_error.hpp"

namespace plugin_webtransport {

struct ServerArgs {
  std::string listen_addr;
  std::string cert_file;
  std::string key_file;
};

// What start waits for: the endpoint listens (`error` empty) or preparation failed.
struct ServerReady {
  ostrivel::async::CancellationToken done;  // fired once
  std::optional<std::string> error;         // the display text of the failure
  // Set when the failure was the endpoint's bind: the text of that failure, without its kind.
  std::optional<std::string> bind_error;
};

// "IP:port" or "[IPv6]:port", no host names.
ostrivel::Result<boost::asio::ip::udp::endpoint, std::string> parse_socket_address(const std::string& text);
// The standard text of an address: "1.2.3.4:5", "[::1]:5".
std::string address_text(const boost::asio::ip::udp::endpoint& ep);

// The whole server task: logs its own failure ("WebTransport server error: {}").
boost::asio::awaitable<void> run_webtransport_server(ServerArgs args, ostrivel::async::CancellationToken shutdown,
                                                     std::shared_ptr<ServerReady> ready);

}  // namespace plugin_webtransport
