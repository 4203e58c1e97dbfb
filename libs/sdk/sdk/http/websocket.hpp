#pragma once
// WebSocket handlers exchange messages through two bounded queues; they never see the socket.
// The queue ends are interfaces here: the HTTP server implements them over its own queues.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "sdk/http/request.hpp"
#include "sdk/util/bytes.hpp"

namespace ostrivel::sdk::http {

struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary, Close, Ping, Pong };
  Kind kind = Kind::Text;
  // Text: the UTF-8 text; Binary/Ping/Pong: the payload bytes; Close: empty.
  Bytes data;

  static WsMessage text(std::string t) { return {Kind::Text, Bytes(std::move(t))}; }
  static WsMessage binary(Bytes b) { return {Kind::Binary, std::move(b)}; }
  static WsMessage close() { return {Kind::Close, {}}; }
  static WsMessage ping(Bytes b) { return {Kind::Ping, std::move(b)}; }
  static WsMessage pong(Bytes b) { return {Kind::Pong, std::move(b)}; }
};

// Sending end of the outgoing queue (multi-producer; copies of the shared handle may go to other tasks).
class WsSender {
 public:
  virtual ~WsSender() = default;
  // Waits for room; false when the connection's writer is gone.
  virtual boost::asio::awaitable<bool> send(WsMessage msg) = 0;
  // Without waiting; false when the queue is full or closed.
  virtual bool try_send(WsMessage msg) = 0;
};

// Receiving end of the incoming queue.
class WsReceiver {
 public:
  virtual ~WsReceiver() = default;
  // The next message; none once the reader has ended and the queue is drained.
  virtual boost::asio::awaitable<std::optional<WsMessage>> recv() = 0;
};

class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // The longest message the handler takes; a longer one closes the connection with 1009 before
  // it is read. 0: the server's own limit.
  virtual std::size_t max_message_bytes() const { return 0; }
  // Whether what a peer sends acts (it creates rooms, joins and moderates them) rather than only
  // reads: such an upgrade must come from the server's own name and, in a browser, from a page of
  // its own origin or a configured CORS origin, as any act (the login is not asked: anyone joins).
  virtual bool acts() const { return false; }
  // path: the sub-path below the handler's key; headers: lower-case names; peer: the client's
  // address, for what its messages cause to be counted per source.
  // The connection closes when the returned operation completes.
  virtual boost::asio::awaitable<void> handle(std::string path, std::optional<std::string> query,
                                              std::unordered_map<std::string, std::string> headers,
                                              std::shared_ptr<WsSender> outgoing,
                                              std::shared_ptr<WsReceiver> incoming, SocketAddr peer) = 0;
};

}  // namespace ostrivel::sdk::http
