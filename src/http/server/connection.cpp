#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <exception>

#include "base/async/fault.hpp"
#include "base/async/spawn.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/log_mask.hpp"
#include "http/response.hpp"
#include "http/server/accept_loop.hpp"
#include "http/server/detail.hpp"
#include "http/server/http_server.hpp"
#include "http/server/request_head.hpp"
#include "http/stream_services.hpp"
#include "http/uploads.hpp"
#include "http/websocket.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/raw_writer.hpp"
#include "sdk/network/accept_backoff.hpp"
#include "sdk/network/bind.hpp"
#include "http/server/serve_loops.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {
const Logger log{"ostrivel::http::server"};
const Logger router_log{"ostrivel::http::router"};

constexpr std::size_t kHeadLimit = 4096;

sdk::http::SocketAddr to_socket_addr(const tcp::endpoint& ep) {
  return sdk::http::SocketAddr{ep.address().to_string(), ep.port()};
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += '"' + items[i] + '"';
  }
  return s + "]";
}

std::string request_id() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "req-" + std::to_string(ms < 0 ? 0 : ms);
}

// Awaits a handler; an exception becomes the 500 JSON answer.
asio::awaitable<HttpResponse> call_guarded(std::shared_ptr<HttpHandler> handler, HttpRequest request,
                                           std::string method, std::string raw_path) {
  std::string message;
  try {
    auto op = handler->handle(std::move(request));
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    message = e.what();
    async::print_fault(std::current_exception());
  } catch (...) {
    message = "unknown panic payload";
    async::print_fault(std::current_exception());
  }
  const std::string id = request_id();
  router_log.error("HTTP handler panicked request_id={} method={} path={} panic={}", id, method, raw_path, message);
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "internal_server_error";
  body["message"] = "Request handling failed unexpectedly";
  body["request_id"] = id;
  body["method"] = method;
  body["path"] = raw_path;
  co_return sdk::http::json_response(HttpResponse::internal_server_error(), body);
}

// A path that starts with several slashes is routed as if it had one.
void collapse_leading_slashes(std::string& path) {
  std::string trimmed = trim_space(path);
  if (trimmed.starts_with("//")) {
    auto first = trimmed.find_first_not_of('/');
    path = "/" + (first == std::string::npos ? std::string() : trimmed.substr(first));
  }
}

// The handler of the path answers its own pre-flight requests.
bool route_answers_preflight(const HttpServer& server, std::string path) {
  collapse_leading_slashes(path);
  auto match = server.find_handler(path);
  return match && match->handler->answers_preflight();
}

// A handler that set any CORS header of its own keeps its set: the server's would contradict it
// (other origins, fewer methods or exposed headers).
bool has_own_cors(const HttpResponse& resp) {
  constexpr std::string_view kPrefix = "Access-Control-";
  for (const auto& [name, value] : resp.headers)
    if (name.size() > kPrefix.size() && base::ascii_iequals(std::string_view(name).substr(0, kPrefix.size()), kPrefix))
      return true;
  return false;
}

asio::awaitable<HttpResponse> route(std::shared_ptr<HttpServer> server, HttpRequest request) {
  const std::string method = request.method;
  const std::string raw_path = request.path;
  collapse_leading_slashes(request.path);
  const bool get_or_head = base::ascii_iequals(method, "GET") || base::ascii_iequals(method, "HEAD");
  if (request.path == "/" && get_or_head) co_return landing_page_response(method);

  if (auto match = server->find_handler(request.path)) {
    request.path = match->sub_path;
    auto op = call_guarded(match->handler, std::move(request), method, raw_path);
    co_return co_await std::move(op);
  }
  if (request.path.starts_with("/onvif/"))
    router_log.debug("ONVIF path '{}' not matched. Registered prefixes: {}", request.path,
                     quoted_list(server->prefixes()));
  if (get_or_head && request.path.find('.') == std::string::npos && !request.path.starts_with("/api")) {
    if (auto admin = server->handler_for_prefix("admin")) {
      auto op = call_guarded(admin, std::move(request), method, raw_path);
      co_return co_await std::move(op);
    }
  }
  if (request.path == "/meeting" || request.path.starts_with("/meeting/"))
    router_log.warn(
        "HTTP 404: no plugin prefix matched this path (REST is under /meeting/api/...; check MEETING_ENABLE, "
        "meeting.enable in YAML, and logs for 'Registering HTTP handler for /meeting/api') path={} prefixes={}",
        request.path, quoted_list(server->prefixes()));
  co_return HttpResponse::not_found().with_text("Not Found");
}

// One request per connection: a reply that is not an upgrade and names no connection option of
// its own says that the connection closes after it, so a client that would send a second request
// opens a new connection instead of meeting a reset.
void say_connection_close(HttpResponse& resp) {
  if (resp.status == 101) return;
  for (const auto& [name, value] : resp.headers)
    if (base::ascii_iequals(name, "Connection")) return;
  resp.with_header("Connection", "close");
}

// Stream path of "/flv/<path>[.flv]" (the query is already cut off).
std::string flv_stream_path(std::string_view path) {
  std::string s(path.substr(5));
  auto q = s.find('?');
  if (q != std::string::npos) s.resize(q);
  if (s.ends_with(".flv")) s.resize(s.size() - 4);
  return s;
}

}  // namespace

namespace detail {

asio::any_io_executor blocking_executor() {
  static asio::thread_pool pool(4);
  return pool.get_executor();
}

asio::awaitable<boost::system::error_code> write_all(Stream& stream, std::string data,
                                                     std::chrono::seconds timeout) {
  boost::system::error_code ec;
  stream.expires_after(timeout);
  auto op = asio::async_write(stream, asio::buffer(data.data(), data.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  stream.expires_never();
  co_return ec;
}

asio::awaitable<boost::system::error_code> write_response(Stream& stream, const HttpResponse& response,
                                                          std::chrono::seconds timeout) {
  stream.expires_after(timeout);
  auto op = sdk::http::write_raw_response(response, stream);
  auto ec = co_await std::move(op);
  stream.expires_never();
  co_return ec;
}

}  // namespace detail

asio::awaitable<Result<void, std::string>> handle_http_connection(Stream stream, sdk::http::SocketAddr peer,
                                                                  std::shared_ptr<HttpServer> server) {
  if (log.enabled(LogLevel::debug)) log.debug("New HTTP connection from {}", peer.to_string());
  const auto& settings = server->settings();

  // Head: read until the blank line or 4096 bytes, the whole head bounded by the read time-out.
  // Reading (rather than peeking) waits for new bytes instead of spinning on a partial head; the
  // bytes are kept, so a WebSocket handshake still sees the request as sent.
  std::string buf;
  std::size_t head_end = 0;
  stream.expires_after(settings.read_timeout);
  while (true) {
    char tmp[kHeadLimit];
    boost::system::error_code ec;
    auto op = stream.async_read_some(asio::buffer(tmp, kHeadLimit - buf.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(op);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      if (buf.empty()) co_return Result<void, std::string>{};
      co_return Err{std::string("connection closed before the request head was complete")};
    }
    if (ec == beast::error::timeout) co_return Err{std::string("timed out reading the request head")};
    if (ec) co_return Err{ec.message()};
    buf.append(tmp, n);
    if (buf.size() >= 4) {
      auto pos = buf.find("\r\n\r\n");
      if (pos != std::string::npos) {
        head_end = pos + 4;
        break;
      }
    }
    if (buf.size() >= kHeadLimit) break;
  }
  const std::size_t head_len = head_end ? head_end : buf.size();
  ParsedHead head = parse_head(std::string_view(buf).substr(0, head_len));

  const bool cors = server->cors();
  const std::string origin = server->cors_origin();
  auto finish = [&](HttpResponse resp, bool with_cors) -> asio::awaitable<Result<void, std::string>> {
    if (with_cors && cors && !has_own_cors(resp)) resp.with_cors(origin);
    say_connection_close(resp);
    auto op = detail::write_response(stream, resp, settings.write_timeout);
    auto ec = co_await std::move(op);
    if (ec) co_return Err{ec.message()};
    co_return Result<void, std::string>{};
  };

  if (!head.valid) {
    stream.expires_never();
    auto op = finish(HttpResponse::bad_request().with_text("Invalid HTTP request"), false);
    co_return co_await std::move(op);
  }
  if (log.enabled(LogLevel::info)) log.info("HTTP Request: {} {}", head.method, mask_target(head.target));

  if (is_websocket_upgrade(head.headers)) {
    if (auto ws = server->find_websocket_handler(head.path)) {
      stream.expires_never();
      log.info("WebSocket upgrade for path: {}", head.path);
      auto op = serve_websocket(std::move(stream), std::move(buf), ws->sub_path, head.query, head.headers,
                                ws->handler);
      auto r = co_await std::move(op);
      if (!r) log.error("WebSocket error: {}", r.error());
      co_return Result<void, std::string>{};
    }
  }

  // Body: what came with the head, then the rest, capped and bounded by the read time-out.
  std::string body;
  if (head.content_length > 0) {
    if (head.content_length > settings.max_body_bytes) {
      stream.expires_never();
      auto op = finish(HttpResponse(413, "Payload Too Large").with_text("Payload Too Large"), true);
      auto r = co_await std::move(op);
      // The unread body would turn the close into a reset that can destroy the answer before the
      // client reads it: end our side, then discard a bounded amount of what is still arriving.
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.expires_after(std::chrono::seconds(2));
      std::size_t drained = 0;
      while (drained < (1u << 20)) {
        char sink[8192];
        boost::system::error_code ec;
        auto rd = stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        drained += co_await std::move(rd);
        if (ec) break;
      }
      co_return r;
    }
    const auto want = static_cast<std::size_t>(head.content_length);
    body = buf.substr(head_len, want);
    // The buffer grows with the bytes that really arrive (doubling from 64 KiB), so a peer that
    // announces a large body and sends nothing holds no more memory than one that sent little.
    while (body.size() < want) {
      const std::size_t old = body.size();
      const std::size_t step = std::min(want - old, std::max<std::size_t>(old, 64 * 1024));
      body.resize(old + step);
      boost::system::error_code ec;
      auto op = asio::async_read(stream, asio::buffer(body.data() + old, step),
                                 asio::redirect_error(asio::use_awaitable, ec));
      std::size_t n = co_await std::move(op);
      body.resize(old + n);
      if (ec == beast::error::timeout) co_return Err{std::string("timed out reading the request body")};
      if (ec) co_return Err{ec.message()};
    }
  }
  stream.expires_never();

  if (head.method == "OPTIONS" && cors && !route_answers_preflight(*server, head.path)) {
    auto op = finish(cors_preflight_response(origin), false);
    co_return co_await std::move(op);
  }

  if (auto accept = head.headers.find("accept");
      accept != head.headers.end() && accept->second.find("text/event-stream") != std::string::npos) {
    if (auto sse = match_sse_route(head.path)) {
      auto op = run_sse(stream, server, *sse, head.path, head.query);
      co_return co_await std::move(op);
    }
  }

  if (head.method == "GET" && head.path.starts_with("/flv/") && head.path.find("/record/") == std::string::npos) {
    std::string stream_path = flv_stream_path(head.path);
    if (!stream_path.empty()) {
      auto streams = server->streams();
      if (!streams || !streams->has_stream(stream_path)) {
        auto op = finish(HttpResponse::not_found().with_text("Stream not found"), true);
        co_return co_await std::move(op);
      }
      auto auth_op = streams->authenticate_play(stream_path, head.query);
      auto auth = co_await std::move(auth_op);
      if (!auth) {
        log.info("HTTP-FLV play refused for {}: {}", stream_path, auth.error());
        auto op = finish(HttpResponse::forbidden().with_text("Forbidden"), true);
        co_return co_await std::move(op);
      }
      log.info("HTTP-FLV session starting for stream: {}", stream_path);
      auto op = run_flv_session(stream, server, stream_path);
      auto r = co_await std::move(op);
      if (!r) log.debug("HTTP-FLV session ended for {}: {}", stream_path, r.error());
      co_return Result<void, std::string>{};
    }
  }

  if (head.method == "GET" && head.path.starts_with("/uploads/")) {
    std::string path = head.path;
    auto job = [path]() -> asio::awaitable<HttpResponse> { co_return upload_response(path); };
    HttpResponse resp;
    try {
      auto op = asio::co_spawn(detail::blocking_executor(), job, asio::use_awaitable);
      resp = co_await std::move(op);
    } catch (...) {
      resp = HttpResponse::not_found().with_text("File not found");
    }
    auto op = finish(std::move(resp), true);
    co_return co_await std::move(op);
  }

  HttpRequest request;
  request.method = head.method;
  request.path = head.path;
  request.query = head.query;
  request.remote_addr = peer;
  request.headers = std::move(head.headers);
  request.body = sdk::Bytes(std::move(body));
  auto route_op = route(server, std::move(request));
  HttpResponse resp = co_await std::move(route_op);
  auto op = finish(std::move(resp), true);
  co_return co_await std::move(op);
}

// ---- accept loop ----

void ShutdownSignal::fire() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    cbs.swap(callbacks_);
  }
  for (auto& f : cbs) f();
}

bool ShutdownSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void ShutdownSignal::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Result<tcp::acceptor, std::string> bind_http_listener(const HttpServer& server, const asio::any_io_executor& executor) {
  const auto& addr = server.addr();
  if (!addr) return Err{"Failed to bind HTTP server to " + server.addr_text() + ": " + addr.error()};
  auto bound = sdk::network::bind_tcp_listener(executor, *addr);
  if (!bound) return Err{"Failed to bind HTTP server to " + server.addr_text() + ": " + bound.error().message()};
  return std::move(bound).value();
}

namespace {

// The open connections of one listener, against its bound.
struct ConnectionCount {
  explicit ConnectionCount(std::size_t limit) : max(limit == 0 ? 1 : limit) {}
  const std::size_t max;
  std::atomic<std::size_t> open{0};
  sdk::network::LogLimiter refusal_log;
  // Accept failures of all the listener's loops share one rate of log lines.
  sdk::network::LogLimiter failure_log;
};

// Holds one place of the count for the life of a connection.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {}
  ConnectionSlot(ConnectionSlot&& o) noexcept : count_(std::move(o.count_)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (count_) count_->open.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<ConnectionCount> count_;
};

// One listening socket with the pause timer of its back-off. Both are used only on `exec`, where
// the shutdown also closes them.
struct ListenSocket {
  ListenSocket(tcp::acceptor a, asio::any_io_executor ex) : exec(std::move(ex)), acceptor(std::move(a)), pause(exec) {}
  asio::any_io_executor exec;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
};

void close_on_shutdown(const std::shared_ptr<ListenSocket>& sock, ShutdownSignal& shutdown) {
  std::weak_ptr<ListenSocket> weak = sock;
  auto exec = sock->exec;
  shutdown.on_fire([weak, exec] {
    asio::post(exec, [weak] {
      auto s = weak.lock();
      if (!s) return;
      boost::system::error_code ignored;
      s->acceptor.close(ignored);
      s->pause.cancel();
    });
  });
}

asio::awaitable<void> serve_connection(Stream stream, sdk::http::SocketAddr peer, std::shared_ptr<HttpServer> server,
                                       ConnectionSlot slot) {
  sdk::http::SocketAddr who = peer;
  auto op = handle_http_connection(std::move(stream), std::move(peer), std::move(server));
  auto r = co_await std::move(op);
  if (!r) log.debug("HTTP connection from {} ended: {}", who.to_string(), r.error());
}

// Accepts on `sock` until the signal fires. With `own_strand` each connection gets a strand of
// the listener's executor (a loop shared by several threads); on a loop of its own a connection
// runs on that loop's executor directly.
asio::awaitable<void> accept_connections(std::shared_ptr<HttpServer> server, std::shared_ptr<ListenSocket> sock,
                                         std::shared_ptr<ShutdownSignal> shutdown,
                                         std::shared_ptr<ConnectionCount> count, bool own_strand) {
  auto& acc = sock->acceptor;
  const auto conn_exec = acc.get_executor();
  sdk::network::AcceptBackoff backoff;
  while (!shutdown->fired()) {
    boost::system::error_code ec;
    tcp::socket socket = own_strand ? tcp::socket(asio::make_strand(conn_exec)) : tcp::socket(conn_exec);
    tcp::endpoint peer_ep;  // from the accept itself: no further call to ask for it
    auto op = acc.async_accept(socket, peer_ep, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (shutdown->fired()) break;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      if (!acc.is_open()) break;
      continue;
    }
    if (ec) {
      std::uint64_t failures = 0;
      if (count->failure_log.should_log(failures)) {
        log.error("Failed to accept HTTP connection: {}", ec.message());
        if (failures > 1) log.debug("{} failed HTTP accepts since the last report", failures);
      }
      const auto wait = backoff.on_error(ec);
      if (wait.count() > 0) {
        sock->pause.expires_after(wait);
        boost::system::error_code ignored;
        auto pause = sock->pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await std::move(pause);
      }
      continue;
    }
    backoff.on_success();
    if (count->open.fetch_add(1, std::memory_order_relaxed) >= count->max) {
      count->open.fetch_sub(1, std::memory_order_relaxed);
      std::uint64_t refused = 0;
      if (count->refusal_log.should_log(refused)) {
        log.warn("HTTP connection limit of {} reached, closing the connection from {}", count->max,
                 to_socket_addr(peer_ep).to_string());
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ConnectionSlot slot(count);
    sdk::http::SocketAddr peer = to_socket_addr(peer_ep);
    auto exec = socket.get_executor();
    asio::co_spawn(exec, serve_connection(Stream(std::move(socket)), std::move(peer), server, std::move(slot)),
                   async::report_faults("HTTP connection"));
  }
  boost::system::error_code ignored;
  acc.close(ignored);
}

}  // namespace

asio::awaitable<void> serve_http_listener(std::shared_ptr<HttpServer> server, tcp::acceptor acceptor,
                                          std::shared_ptr<ShutdownSignal> shutdown) {
  // The acceptor may belong to a loop run by several threads: it is used only on this strand.
  asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
  auto sock = std::make_shared<ListenSocket>(std::move(acceptor), strand);
  close_on_shutdown(sock, *shutdown);
  auto count = std::make_shared<ConnectionCount>(server->settings().max_connections);
  auto loop = async::reporting_faults("TCP Listener " + server->addr_text(),
                                      accept_connections(server, sock, shutdown, count, true));
  auto op = asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  co_await std::move(op);
  log.info("HTTP server shutting down");
}

asio::awaitable<Result<void, std::string>> run_http_accept_loop(std::shared_ptr<HttpServer> server,
                                                                std::shared_ptr<ShutdownSignal> shutdown) {
  const auto& addr = server->addr();
  if (!addr) co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + addr.error()};
  auto loops = server->serve_loops();
  // One listening socket; every loop accepts on a descriptor of its own for it (a duplicate), so
  // whichever loop is free takes the next connection and serves it where it accepted it.
  std::vector<std::shared_ptr<ListenSocket>> sockets;
  {
    asio::any_io_executor first = loops->at(0).get_executor();
    auto bound = sdk::network::bind_tcp_listener(first, *addr);
    if (!bound) co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + bound.error().message()};
    const auto protocol = bound->local_endpoint().protocol();
    const int fd = bound->native_handle();
    sockets.push_back(std::make_shared<ListenSocket>(std::move(*bound), first));
    for (std::size_t i = 1; i < loops->size(); ++i) {
      asio::any_io_executor ex = loops->at(i).get_executor();
      const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + std::strerror(errno)};
      tcp::acceptor acc(ex);
      boost::system::error_code ec;
      acc.assign(protocol, dup, ec);
      if (!ec) acc.non_blocking(true, ec);
      if (ec) {
        if (!acc.is_open()) ::close(dup);
        co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + ec.message()};
      }
      sockets.push_back(std::make_shared<ListenSocket>(std::move(acc), ex));
    }
  }
  log.info("HTTP server listening on {}", server->addr_text());
  auto count = std::make_shared<ConnectionCount>(server->settings().max_connections);
  std::vector<async::JoinHandle> running;
  for (auto& sock : sockets) {
    close_on_shutdown(sock, *shutdown);
    auto loop = async::reporting_faults("TCP Listener " + server->addr_text(),
                                        accept_connections(server, sock, shutdown, count, false));
    running.push_back(async::spawn(sock->exec, std::move(loop)));
  }
  sockets.clear();
  for (auto& r : running) {
    auto join = r.join();
    co_await std::move(join);
  }
  log.info("HTTP server shutting down");
  co_return Result<void, std::string>{};
}

}  // namespace ostrivel::http
