#pragma once
// WebSocket upgrades: recognising the request and the bounded message queues between the socket
// and a handler.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "sdk/http/request.hpp"
#include "sdk/http/websocket.hpp"

namespace ostrivel::http {

using sdk::http::WsMessage;

inline constexpr std::size_t kWsOutgoingCapacity = 256;
inline constexpr std::size_t kWsIncomingCapacity = 128;

// "upgrade" equals "websocket" and "connection" contains "upgrade" (both without regard to case).
bool is_websocket_upgrade(const sdk::http::HeaderMap& headers);

// A bounded multi-producer, single-consumer queue usable from any executor.
class WsQueue {
 public:
  enum class Push { Accepted, Full, Closed };
  WsQueue(const boost::asio::any_io_executor& ex, std::size_t capacity);
  ~WsQueue();

  Push try_push(WsMessage msg);
  // Waits for room; false when the queue no longer takes messages.
  boost::asio::awaitable<bool> push(WsMessage msg);
  // The next message; none when the producers are gone (after draining) or the queue was aborted.
  boost::asio::awaitable<std::optional<WsMessage>> pop();
  // No more messages will be pushed; what is queued can still be taken.
  void close_producers();
  // The consumer is gone: pushes fail from now on.
  void close_consumer();
  // Both, dropping what is queued.
  void abort();
  std::size_t size() const;

 private:
  struct Bells;
  mutable std::mutex mu_;
  std::deque<WsMessage> q_;
  std::size_t capacity_;
  bool producers_closed_ = false;
  bool consumer_closed_ = false;
  std::unique_ptr<Bells> bells_;
};

// The queue ends as handlers see them.
std::shared_ptr<sdk::http::WsSender> make_ws_sender(std::shared_ptr<WsQueue> queue);
std::shared_ptr<sdk::http::WsReceiver> make_ws_receiver(std::shared_ptr<WsQueue> queue);

}  // namespace ostrivel::http
