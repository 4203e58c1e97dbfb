#pragma once
// A WebSocket handler that writes and reads the frames itself. Players of a live stream get the
// same bytes (server frames are not masked), so a handler built on this frames a tag once for
// all of them and sends a batch of frames in one write, which the message queues of
// `WebSocketHandler` cannot do. The HTTP server hands such a handler the connection's socket
// after the handshake.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "sdk/network/accept_loop.hpp"

namespace ostrivel::sdk::http {

class WebSocketStreamHandler {
 public:
  virtual ~WebSocketStreamHandler() = default;
  // path: the sub-path below the handler's key; headers: lower-case names; early: what the
  // client sent behind its request (its first frames), read before the socket. The handler
  // answers pings and closes itself; the connection closes when the returned operation completes.
  // place: the connection's place at the HTTP door, busy from the upgrade on; a live player marks
  // it by what its peer takes (behind its stream for long, it may give way at a full door).
  virtual boost::asio::awaitable<void> serve_stream(std::string path, std::optional<std::string> query,
                                                    std::unordered_map<std::string, std::string> headers,
                                                    boost::asio::ip::tcp::socket& socket, std::string early,
                                                    network::ConnectionGate::FirstMessage place) = 0;
  // The server's bound for a quiet peer, told once when the handler is registered: a peer that
  // has said nothing (and, for a player, been sent nothing) for `after` is pinged, and closed
  // when the same holds `after` past the ping.
  virtual void keep_quiet_bound(std::chrono::seconds after) { (void)after; }
};

}  // namespace ostrivel::sdk::http
