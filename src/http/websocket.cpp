#include "http/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/server/detail.hpp"
#include "http/server/player_loop.hpp"
#include "sdk/http/ws_stream.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
const Logger log{"ostrivel::http::websocket"};
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

bool is_websocket_upgrade(const sdk::http::HeaderMap& headers) {
  auto up = headers.find("upgrade");
  auto conn = headers.find("connection");
  if (up == headers.end() || conn == headers.end()) return false;
  return base::to_lower(up->second) == "websocket" && base::to_lower(conn->second).find("upgrade") != std::string::npos;
}

// Doorbells: a one-slot channel rung on every change; a waiter re-checks the queue when it rings.
struct WsQueue::Bells {
  Bells(const asio::any_io_executor& ex) : data(ex, 1), room(ex, 1) {}
  Bell data;
  Bell room;
};

WsQueue::WsQueue(const asio::any_io_executor& ex, std::size_t capacity)
    : capacity_(capacity), bells_(std::make_unique<Bells>(ex)) {}

WsQueue::~WsQueue() = default;

WsQueue::Push WsQueue::try_push(WsMessage msg) {
  {
    std::lock_guard lock(mu_);
    if (consumer_closed_ || producers_closed_) return Push::Closed;
    if (q_.size() >= capacity_) return Push::Full;
    q_.push_back(std::move(msg));
  }
  bells_->data.try_send(boost::system::error_code{});
  return Push::Accepted;
}

asio::awaitable<bool> WsQueue::push(WsMessage msg) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (consumer_closed_ || producers_closed_) co_return false;
      if (q_.size() < capacity_) {
        q_.push_back(std::move(msg));
        break;
      }
    }
    boost::system::error_code ec;
    auto op = bells_->room.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  }
  bells_->data.try_send(boost::system::error_code{});
  co_return true;
}

asio::awaitable<std::optional<WsMessage>> WsQueue::pop() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (consumer_closed_) co_return std::nullopt;
      if (!q_.empty()) {
        WsMessage m = std::move(q_.front());
        q_.pop_front();
        bells_->room.try_send(boost::system::error_code{});
        co_return m;
      }
      if (producers_closed_) co_return std::nullopt;
    }
    boost::system::error_code ec;
    auto op = bells_->data.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  }
}

void WsQueue::close_producers() {
  {
    std::lock_guard lock(mu_);
    producers_closed_ = true;
  }
  bells_->data.close();
  bells_->room.close();
}

void WsQueue::close_consumer() {
  {
    std::lock_guard lock(mu_);
    consumer_closed_ = true;
    q_.clear();
  }
  bells_->data.close();
  bells_->room.close();
}

void WsQueue::abort() {
  {
    std::lock_guard lock(mu_);
    consumer_closed_ = producers_closed_ = true;
    q_.clear();
  }
  bells_->data.close();
  bells_->room.close();
}

std::size_t WsQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

namespace {

class QueueSender final : public sdk::http::WsSender {
 public:
  explicit QueueSender(std::shared_ptr<WsQueue> q) : q_(std::move(q)) {}
  ~QueueSender() override { q_->close_producers(); }
  asio::awaitable<bool> send(WsMessage msg) override {
    auto q = q_;
    auto op = q->push(std::move(msg));
    co_return co_await std::move(op);
  }
  bool try_send(WsMessage msg) override { return q_->try_push(std::move(msg)) == WsQueue::Push::Accepted; }

 private:
  std::shared_ptr<WsQueue> q_;
};

class QueueReceiver final : public sdk::http::WsReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<WsQueue> q) : q_(std::move(q)) {}
  ~QueueReceiver() override { q_->close_consumer(); }
  asio::awaitable<std::optional<WsMessage>> recv() override {
    auto q = q_;
    auto op = q->pop();
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<WsQueue> q_;
};

using WsStream = websocket::stream<Stream>;

struct WsConnection {
  explicit WsConnection(Stream s) : ws(std::move(s)) {}
  WsStream ws;
};

asio::awaitable<void> writer_task(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsQueue> outgoing) {
  auto& ws = conn->ws;
  while (true) {
    auto pop = outgoing->pop();
    std::optional<WsMessage> msg = co_await std::move(pop);
    if (!msg) break;
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    switch (msg->kind) {
      case WsMessage::Kind::Text: {
        ws.text(true);
        auto op = ws.async_write(asio::buffer(msg->data.data(), msg->data.size()), tok);
        co_await std::move(op);
        break;
      }
      case WsMessage::Kind::Binary: {
        ws.binary(true);
        auto op = ws.async_write(asio::buffer(msg->data.data(), msg->data.size()), tok);
        co_await std::move(op);
        break;
      }
      case WsMessage::Kind::Close: {
        auto op = ws.async_close(websocket::close_reason(websocket::close_code::none), tok);
        co_await std::move(op);
        break;
      }
      case WsMessage::Kind::Ping: {
        auto pv = msg->data.view().substr(0, 125);
        websocket::ping_data p(pv.data(), pv.size());
        auto op = ws.async_ping(p, tok);
        co_await std::move(op);
        break;
      }
      case WsMessage::Kind::Pong: {
        auto pv = msg->data.view().substr(0, 125);
        websocket::ping_data p(pv.data(), pv.size());
        auto op = ws.async_pong(p, tok);
        co_await std::move(op);
        break;
      }
    }
    if (ec) {
      log.debug("WebSocket send error: {}", ec.message());
      break;
    }
  }
  outgoing->close_consumer();
}

asio::awaitable<void> reader_task(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsQueue> incoming) {
  auto& ws = conn->ws;
  auto offer = [incoming](WsMessage m) -> bool {  // false: the handler is gone
    switch (incoming->try_push(std::move(m))) {
      case WsQueue::Push::Accepted: return true;
      case WsQueue::Push::Full:
        log.warn("WebSocket incoming queue full, dropping message");
        return true;
      case WsQueue::Push::Closed: return false;
    }
    return false;
  };
  auto alive = std::make_shared<bool>(true);
  ws.control_callback([offer, alive](websocket::frame_type kind, beast::string_view payload) {
    if (!*alive) return;
    auto bytes = sdk::Bytes::copy_from(std::string_view(payload.data(), payload.size()));
    if (kind == websocket::frame_type::ping) *alive = offer(WsMessage::ping(bytes));
    else if (kind == websocket::frame_type::pong) *alive = offer(WsMessage::pong(bytes));
  });
  while (*alive) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    auto op = ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec == websocket::error::closed) {
      auto push = incoming->push(WsMessage::close());
      co_await std::move(push);
      break;
    }
    if (ec == asio::error::eof || ec == beast::error::timeout) break;
    if (ec == websocket::error::message_too_big) {
      log.warn("WebSocket message larger than {} bytes refused, connection closed (1009)", ws.read_message_max());
      break;
    }
    if (ec) {
      log.debug("WebSocket receive error: {}", ec.message());
      break;
    }
    std::string data = beast::buffers_to_string(buffer.data());
    WsMessage m = ws.got_text() ? WsMessage::text(std::move(data)) : WsMessage::binary(sdk::Bytes(std::move(data)));
    if (!offer(std::move(m))) break;
  }
  ws.control_callback();
  incoming->close_producers();
}

// A handler that frames its own messages gets the socket once the handshake is done; nothing
// else reads or writes the connection meanwhile.
// 30 s for the handshake; after it a quiet connection stays, and pings are the peer's to send.
websocket::stream_base::timeout server_timeouts() {
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(30);
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  return opt;
}

// The handler on the upgraded connection; the connection closes when it is done.
asio::awaitable<Result<void, std::string>> run_stream_handler(Stream& stream, std::string sub_path,
                                                              std::optional<std::string> query,
                                                              sdk::http::HeaderMap headers,
                                                              std::shared_ptr<sdk::http::WebSocketHandler> keep,
                                                              sdk::http::WebSocketStreamHandler& handler) {
  try {
    auto op = handler.serve_stream(sub_path, std::move(query), std::move(headers), stream.socket());
    co_await std::move(op);
  } catch (const std::exception& e) {
    log.error("WebSocket handler failed: {}", e.what());
  } catch (...) {
    log.error("WebSocket handler failed: unknown panic payload");
  }
  keep.reset();
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  log.debug("WebSocket connection closed");
  co_return Result<void, std::string>{};
}

asio::awaitable<Result<void, std::string>> serve_websocket_stream(Stream stream, std::string request_bytes,
                                                                  std::string sub_path,
                                                                  std::optional<std::string> query,
                                                                  sdk::http::HeaderMap headers,
                                                                  std::shared_ptr<sdk::http::WebSocketHandler> keep,
                                                                  sdk::http::WebSocketStreamHandler& handler,
                                                                  std::shared_ptr<ServeLoops> loops) {
  {
    websocket::stream<Stream&> ws(stream);
    ws.set_option(server_timeouts());
    boost::system::error_code ec;
    auto op = ws.async_accept(asio::buffer(request_bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec) co_return Err{ec.message()};
  }
  stream.expires_never();
  log.debug("WebSocket connection established for {}", sub_path);
  // A handler that frames its own messages is a live player (WS-FLV): it is served on the loop
  // the players of its stream fill.
  auto run = [sub_path = std::move(sub_path), query = std::move(query), headers = std::move(headers),
              keep = std::move(keep), &handler](Stream& s) {
    return run_stream_handler(s, sub_path, query, headers, keep, handler);
  };
  auto op = play_on_player_loop(std::move(loops), stream, std::move(run));
  co_return co_await std::move(op);
}

}  // namespace

std::shared_ptr<sdk::http::WsSender> make_ws_sender(std::shared_ptr<WsQueue> queue) {
  return std::make_shared<QueueSender>(std::move(queue));
}
std::shared_ptr<sdk::http::WsReceiver> make_ws_receiver(std::shared_ptr<WsQueue> queue) {
  return std::make_shared<QueueReceiver>(std::move(queue));
}

asio::awaitable<Result<void, std::string>> serve_websocket(Stream stream, std::string request_bytes,
                                                           std::string sub_path, std::optional<std::string> query,
                                                           sdk::http::HeaderMap headers,
                                                           std::shared_ptr<sdk::http::WebSocketHandler> handler,
                                                           std::shared_ptr<ServeLoops> loops) {
  log.info("WebSocket upgrade for path: {}", sub_path);
  if (auto* own = dynamic_cast<sdk::http::WebSocketStreamHandler*>(handler.get())) {
    auto op = serve_websocket_stream(std::move(stream), std::move(request_bytes), std::move(sub_path),
                                     std::move(query), std::move(headers), std::move(handler), *own,
                                     std::move(loops));
    co_return co_await std::move(op);
  }
  auto conn = std::make_shared<WsConnection>(std::move(stream));
  auto& ws = conn->ws;
  ws.set_option(server_timeouts());
  if (auto most = handler->max_message_bytes(); most != 0) ws.read_message_max(most);
  {
    boost::system::error_code ec;
    auto op = ws.async_accept(asio::buffer(request_bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec) co_return Err{ec.message()};
  }
  log.debug("WebSocket connection established for {}", sub_path);
  auto ex = ws.get_executor();
  auto outgoing = std::make_shared<WsQueue>(ex, kWsOutgoingCapacity);
  auto incoming = std::make_shared<WsQueue>(ex, kWsIncomingCapacity);
  asio::co_spawn(ex, writer_task(conn, outgoing), asio::detached);
  asio::co_spawn(ex, reader_task(conn, incoming), asio::detached);
  {
    auto sender = make_ws_sender(outgoing);
    auto receiver = make_ws_receiver(incoming);
    try {
      auto op = handler->handle(sub_path, query, std::move(headers), std::move(sender), std::move(receiver));
      co_await std::move(op);
    } catch (const std::exception& e) {
      log.error("WebSocket handler failed: {}", e.what());
    } catch (...) {
      log.error("WebSocket handler failed: unknown panic payload");
    }
  }
  outgoing->abort();
  incoming->abort();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
  log.debug("WebSocket connection closed");
  co_return Result<void, std::string>{};
}

}  // namespace ostrivel::http
