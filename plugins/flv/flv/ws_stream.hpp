#pragma once
// WebSocket-FLV: a stream as the FLV tag stream, one tag per binary message, served through the
// connection's socket (ws_stream.cpp): the players of a stream share its framed tags and the
// fan-out pass.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sdk/http/websocket.hpp"
#include "sdk/http/ws_stream.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_flv {

// "/live/test.flv" -> "live/test"; the suffix test is case-sensitive.
std::string ws_stream_path(std::string_view request_path);

// Registered as a WebSocket handler; the HTTP server hands it the socket after the handshake.
class FlvWsHandler final : public ostrivel::sdk::http::WebSocketHandler,
                           public ostrivel::sdk::http::WebSocketStreamHandler {
 public:
  explicit FlvWsHandler(std::shared_ptr<ostrivel::sdk::StreamManager> streams) : streams_(std::move(streams)) {}
  // A player that has neither said anything nor been sent media for this long is pinged, and
  // closed when the same holds this long after the ping (0: never).
  void keep_quiet_bound(std::chrono::seconds after) override { ping_after_ = after; }
  // A host that keeps the socket to itself gets no stream: the player is closed at once.
  boost::asio::awaitable<void> handle(std::string path, std::optional<std::string> query,
                                      std::unordered_map<std::string, std::string> headers,
                                      std::shared_ptr<ostrivel::sdk::http::WsSender> outgoing,
                                      std::shared_ptr<ostrivel::sdk::http::WsReceiver> incoming,
                                      ostrivel::sdk::http::SocketAddr peer) override;
  boost::asio::awaitable<void> serve_stream(std::string path, std::optional<std::string> query,
                                            std::unordered_map<std::string, std::string> headers,
                                            boost::asio::ip::tcp::socket& socket, std::string early,
                                            ostrivel::sdk::network::ConnectionGate::FirstMessage place) override;

 private:
  std::shared_ptr<ostrivel::sdk::StreamManager> streams_;
  std::chrono::seconds ping_after_{20};
};

}  // namespace plugin_flv
