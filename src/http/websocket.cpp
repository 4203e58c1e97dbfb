#include "http/websocket.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <vector>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "base/strings.hpp"
#include "http/server/detail.hpp"
#include "http/server/player_loop.hpp"
#include "sdk/http/ws_frame.hpp"
#include "sdk/http/ws_linger.hpp"
#include "sdk/http/ws_stream.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ws = sdk::http::ws;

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

// How long the close that answers a client's close, or a rule it broke, may take to be written.
constexpr std::chrono::seconds kCloseWait{2};
// The longest message a handler takes when it names no limit of its own.
constexpr std::uint64_t kDefaultMaxMessage = 16 * 1024 * 1024;

// The connection as the writer and the reader share it. Frames go out one at a time and whole;
// the pong owed for the client's pings goes as soon as the frame being written is done, so pings
// neither wait behind the queue nor pile up.
struct WsConnection {
  WsConnection(Stream s, sdk::network::ConnectionGate::FirstMessage place)
      : stream(std::move(s)), turn(stream.get_executor(), 1), quiet(stream.get_executor()),
        pace(std::move(place), kJoinGrace) {}
  // An upgrade's first moments hold its place whatever moves (the client's join, the handler's
  // answer to it).
  static constexpr std::chrono::seconds kJoinGrace{5};
  Stream stream;
  ws::OwedPong pong;
  bool writing = false;
  bool close_sent = false;  // nothing is written after a close
  Bell turn;                // rung when a write ends
  // When the peer was last heard from (any bytes: frames, pongs, its own keep-alives).
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
  bool ended = false;          // the handler is done: the watch over a quiet peer stops
  asio::steady_timer quiet;    // the watch's wait, cancelled when the connection ends
  // The connection's place at the door, held by what moves either way at a fair rate: being
  // upgraded, or answering pings, is not answering (used on the tasks' strand).
  sdk::network::ConnectionGate::Pace pace;
};

// Writes `bytes` (none: only what is owed) once no other frame is being written, then the pong
// owed by then. `close`: the frame is a close, after which nothing more is written.
asio::awaitable<boost::system::error_code> write_frame(std::shared_ptr<WsConnection> conn, ws::FrameBytes bytes,
                                                       bool close = false) {
  while (conn->writing) {
    boost::system::error_code ec;
    auto wait = conn->turn.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (ec) co_return asio::error::operation_aborted;
  }
  if (conn->close_sent) co_return boost::system::error_code{};
  conn->writing = true;
  conn->close_sent = close;
  auto& socket = conn->stream.socket();
  boost::system::error_code ec;
  if (bytes) {
    auto op = asio::async_write(socket, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(op);
    conn->pace.moved(n);
  }
  while (!ec && !conn->close_sent && conn->pong.owed()) {
    auto pong = conn->pong.take();
    auto op = asio::async_write(socket, asio::buffer(*pong), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  }
  conn->writing = false;
  conn->turn.try_send(boost::system::error_code{});
  co_return ec;
}

asio::awaitable<void> writer_task(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsQueue> outgoing) {
  while (!conn->close_sent) {
    auto pop = outgoing->pop();
    std::optional<WsMessage> msg = co_await std::move(pop);
    if (!msg) break;
    const auto control = msg->data.view().substr(0, ws::kMaxControlPayload);
    ws::FrameBytes bytes;
    switch (msg->kind) {
      case WsMessage::Kind::Text: bytes = ws::frame(ws::kText, msg->data.view()); break;
      case WsMessage::Kind::Binary: bytes = ws::frame(ws::kBinary, msg->data.view()); break;
      case WsMessage::Kind::Close: bytes = ws::close_frame(0); break;
      case WsMessage::Kind::Ping: bytes = ws::frame(ws::kPing, control); break;
      case WsMessage::Kind::Pong: bytes = ws::frame(ws::kPong, control); break;
    }
    auto op = write_frame(conn, std::move(bytes), msg->kind == WsMessage::Kind::Close);
    if (auto ec = co_await std::move(op)) {
      log.debug("WebSocket send error: {}", ec.message());
      break;
    }
  }
  outgoing->close_consumer();
}

// `early`: frames the client sent right behind its request, read with it.
asio::awaitable<void> reader_task(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsQueue> incoming,
                                  std::uint64_t max_message, std::string early) {
  bool handler_gone = false;
  // A client that sends faster than its handler reads would write a line per message.
  RepeatLog repeats;
  auto offer = [&](WsMessage m) -> bool {  // false: the handler is gone
    switch (incoming->try_push(std::move(m))) {
      case WsQueue::Push::Accepted: return true;
      case WsQueue::Push::Full:
        repeats.warn(log, "WebSocket incoming queue full, dropping message");
        return true;
      case WsQueue::Push::Closed: break;
    }
    handler_gone = true;
    return false;
  };
  bool client_closed = false;
  std::uint16_t reply = 0;
  auto on_event = [&](const ws::ClientReader::Event& e) -> bool {
    switch (e.op) {
      case ws::kText: return offer(WsMessage::text(std::string(e.payload)));
      case ws::kBinary: return offer(WsMessage::binary(sdk::Bytes::copy_from(e.payload)));
      case ws::kPing: conn->pong.owe(e.payload); return offer(WsMessage::ping(sdk::Bytes::copy_from(e.payload)));
      case ws::kPong: return offer(WsMessage::pong(sdk::Bytes::copy_from(e.payload)));
      case ws::kClose:
        client_closed = true;
        reply = ws::close_reply_code(e.payload);
        return false;
      default: return true;
    }
  };
  ws::ClientReader reader(max_message);
  // The reader assembles messages across reads: the buffer is what one read takes, and every
  // upgraded connection holds one for its whole life.
  std::vector<std::uint8_t> buf(4 * 1024);
  std::uint16_t refused = 0;
  for (bool first = true;; first = false) {
    const std::uint8_t* data = buf.data();
    std::size_t n = 0;
    if (first) {
      data = reinterpret_cast<const std::uint8_t*>(early.data());
      n = early.size();
    } else {
      boost::system::error_code ec;
      auto op = conn->stream.socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      n = co_await std::move(op);
      if (ec == asio::error::eof) break;
      if (ec) {
        log.debug("WebSocket receive error: {}", ec.message());
        break;
      }
      conn->heard = std::chrono::steady_clock::now();
      conn->pace.moved(n, conn->heard);
    }
    if (reader.feed(data, n, on_event) == ws::ClientReader::Status::Error) {
      refused = reader.error_code();
      break;
    }
    if (client_closed || handler_gone) break;
    // Nothing more is read until the pong is out: a client that sends pings and never reads
    // stops being read once its socket is full.
    if (conn->pong.owed()) {
      auto op = write_frame(conn, nullptr);
      if (auto ec = co_await std::move(op)) {
        log.debug("WebSocket send error: {}", ec.message());
        break;
      }
    }
  }
  if (refused != 0) {
    if (refused == ws::kCloseTooBig)
      log.warn("WebSocket message larger than {} bytes refused, connection closed (1009)", max_message);
    else
      log.debug("WebSocket receive error: frame refused, connection closed ({})", refused);
    auto op = async::with_timeout(write_frame(conn, ws::close_frame(refused), true), kCloseWait);
    co_await std::move(op);
    auto linger = ws::linger_after_close(conn->stream.socket(), kCloseWait);
    co_await std::move(linger);
  } else if (client_closed) {
    // The reply goes before the handler hears of the close: it may end the connection at once.
    auto op = async::with_timeout(write_frame(conn, ws::close_frame(reply), true), kCloseWait);
    co_await std::move(op);
    auto push = incoming->push(WsMessage::close());
    co_await std::move(push);
  }
  incoming->close_producers();
}

// Watches over a quiet peer: one that has sent nothing for `after` is pinged, and one still silent
// `after` past the ping is closed, so a client that upgraded and went away (or never says a word)
// does not hold its connection for as long as it likes. Runs on the connection's strand.
asio::awaitable<void> quiet_watch(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsQueue> outgoing,
                                  std::chrono::seconds after) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> pinged;  // our ping not answered by anything yet
  while (!conn->ended) {
    const auto now = Clock::now();
    if (pinged && conn->heard >= *pinged) pinged.reset();
    const auto due = pinged ? *pinged + after : conn->heard + after;
    if (now < due) {
      conn->quiet.expires_at(due);
      boost::system::error_code ec;
      auto op = conn->quiet.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      if (ec) break;
      continue;
    }
    if (!pinged) {
      pinged = now;
      // Behind what is queued: a peer that reads answers it in turn; one that does not is closed.
      (void)outgoing->try_push(WsMessage::ping(sdk::Bytes::copy_from(std::string_view("ostrivel"))));
      continue;
    }
    log.debug("WebSocket peer silent for {} s after a ping, connection closed", after.count());
    // A close the socket takes at once, then the end: nothing waits for a peer that is not there.
    auto& socket = conn->stream.socket();
    if (!conn->writing && !conn->close_sent) {
      conn->close_sent = true;
      const auto bytes = ws::close_frame(1001);
      (void)::send(socket.native_handle(), bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    break;
  }
}

// Cuts what follows the request's head off `request_bytes` and returns it: Beast would take it
// into a buffer of its own that is gone once the handshake is answered.
std::string split_early_frames(std::string& request_bytes) {
  std::string early;
  if (const auto end = request_bytes.find("\r\n\r\n"); end != std::string::npos) {
    early = request_bytes.substr(end + 4);
    request_bytes.resize(end + 4);
  }
  return early;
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
                                                              sdk::http::WebSocketStreamHandler& handler,
                                                              std::string early,
                                                              sdk::network::ConnectionGate::FirstMessage place) {
  try {
    auto op = handler.serve_stream(sub_path, std::move(query), std::move(headers), stream.socket(), std::move(early),
                                   std::move(place));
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

// Answers the handshake of the request whose head `request_bytes` begin with. Beast is given the
// request parsed, not its bytes: it would copy them into a read buffer of 1,536 bytes, which a
// head with a few cookies already overflows, where the server reads heads of up to 16 KiB.
asio::awaitable<boost::system::error_code> accept_upgrade(websocket::stream<Stream&>& ws, std::string_view request_bytes) {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  const auto end = request_bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) co_return make_error_code(bhttp::error::partial_message);
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(end + 4));
  parser.eager(true);
  parser.put(asio::buffer(request_bytes.data(), end + 4), ec);
  if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
  // A handshake has no body: what follows the head is frames.
  if (!ec && (parser.chunked() || parser.content_length().value_or(0) > 0)) ec = bhttp::error::unexpected_body;
  if (ec) co_return ec;
  auto op = ws.async_accept(parser.get(), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  co_return ec;
}

// One line per upgrade that takes place; an upgrade that fails is the client's refusal, which it can
// repeat on every connection it opens: its line goes out once per address and reason, then counted.
void log_upgrade(const std::string& sub_path, const sdk::http::SocketAddr& peer, const boost::system::error_code& ec) {
  static RepeatLog::Keyed failed(1024, std::chrono::seconds(60));
  if (!ec || failed.first(peer.ip, ec.message())) log.info("WebSocket upgrade for path: {}", sub_path);
}

asio::awaitable<Result<void, std::string>> serve_websocket_stream(Stream stream, std::string request_bytes,
                                                                  std::string sub_path,
                                                                  std::optional<std::string> query,
                                                                  sdk::http::HeaderMap headers,
                                                                  std::shared_ptr<sdk::http::WebSocketHandler> keep,
                                                                  sdk::http::WebSocketStreamHandler& handler,
                                                                  std::shared_ptr<ServeLoops> loops,
                                                                  const sdk::http::SocketAddr& peer,
                                                                  sdk::network::ConnectionGate::FirstMessage place) {
  // What the client sent behind its request is its first frames: the handler reads them first.
  std::string early = split_early_frames(request_bytes);
  {
    websocket::stream<Stream&> ws(stream);
    ws.set_option(server_timeouts());
    auto op = accept_upgrade(ws, request_bytes);
    const auto ec = co_await std::move(op);
    log_upgrade(sub_path, peer, ec);
    if (ec) co_return Err{ec.message()};
  }
  // The head is answered: its bytes are not kept for the life of the connection.
  std::string().swap(request_bytes);
  stream.expires_never();
  log.debug("WebSocket connection established for {}", sub_path);
  // A handler that frames its own messages is a live player (WS-FLV): it is served on the loop
  // the players of its stream fill.
  auto run = [sub_path = std::move(sub_path), query = std::move(query), headers = std::move(headers),
              keep = std::move(keep), &handler, early = std::move(early), place = std::move(place)](Stream& s) {
    return run_stream_handler(s, sub_path, query, headers, keep, handler, early, place);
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
                                                           std::shared_ptr<ServeLoops> loops,
                                                           std::chrono::seconds ping_after,
                                                           sdk::http::SocketAddr peer,
                                                           sdk::network::ConnectionGate::FirstMessage place) {
  if (auto* own = dynamic_cast<sdk::http::WebSocketStreamHandler*>(handler.get())) {
    auto op = serve_websocket_stream(std::move(stream), std::move(request_bytes), std::move(sub_path),
                                     std::move(query), std::move(headers), std::move(handler), *own,
                                     std::move(loops), peer, std::move(place));
    co_return co_await std::move(op);
  }
  // Beast answers the handshake; the frames after it are read and written here. What the
  // client sent behind its request goes to the reader first.
  std::string early = split_early_frames(request_bytes);
  {
    websocket::stream<Stream&> ws(stream);
    ws.set_option(server_timeouts());
    auto op = accept_upgrade(ws, request_bytes);
    const auto ec = co_await std::move(op);
    log_upgrade(sub_path, peer, ec);
    if (ec) co_return Err{ec.message()};
  }
  std::string().swap(request_bytes);
  stream.expires_never();
  const std::size_t most = handler->max_message_bytes();
  auto conn = std::make_shared<WsConnection>(std::move(stream), std::move(place));
  log.debug("WebSocket connection established for {}", sub_path);
  auto ex = conn->stream.get_executor();
  auto outgoing = std::make_shared<WsQueue>(ex, kWsOutgoingCapacity);
  auto incoming = std::make_shared<WsQueue>(ex, kWsIncomingCapacity);
  // The two tasks share the connection's write state: one strand runs them.
  auto strand = asio::make_strand(ex);
  asio::co_spawn(strand, writer_task(conn, outgoing), asio::detached);
  asio::co_spawn(strand, reader_task(conn, incoming, most != 0 ? most : kDefaultMaxMessage, std::move(early)),
                 asio::detached);
  if (ping_after.count() > 0) asio::co_spawn(strand, quiet_watch(conn, outgoing, ping_after), asio::detached);
  {
    auto sender = make_ws_sender(outgoing);
    auto receiver = make_ws_receiver(incoming);
    try {
      auto op = handler->handle(sub_path, query, std::move(headers), std::move(sender), std::move(receiver), peer);
      co_await std::move(op);
    } catch (const std::exception& e) {
      log.error("WebSocket handler failed: {}", e.what());
    } catch (...) {
      log.error("WebSocket handler failed: unknown panic payload");
    }
  }
  outgoing->abort();
  incoming->abort();
  // On the tasks' strand, as everything else they share; their pending reads and writes end.
  asio::post(strand, [conn] {
    conn->ended = true;
    conn->quiet.cancel();
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
  });
  log.debug("WebSocket connection closed");
  co_return Result<void, std::string>{};
}

}  // namespace ostrivel::http
