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
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "base/async/fault.hpp"
#include "base/async/spawn.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "base/strings.hpp"
#include "http/prepared_reply.hpp"
#include "http/response.hpp"
#include "sdk/util/mask.hpp"
#include "http/server/chunked_body.hpp"
#include "http/server/conn_socket.hpp"
#include "http/blocking_pool.hpp"
#include "http/server/detail.hpp"
#include "http/server/http_server.hpp"
#include "http/server/request_head.hpp"
#include "http/stream_services.hpp"
#include "http/uploads.hpp"
#include "http/websocket.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/head_rules.hpp"
#include "sdk/http/raw_writer.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;
using namespace std::string_view_literals;

namespace {
const Logger log{"ostrivel::http::server"};
const Logger router_log{"ostrivel::http::router"};

// The longest head read (request line and fields, before the blank line that ends them): browsers
// send up to 8-16 KB of them with their cookies. A longer head is answered 431, never cut and
// routed: the fields past a cut (Origin, Authorization) are what the guard judges a request by.
constexpr std::size_t kHeadLimit = 16 * 1024;
// A whole head with its blank line.
constexpr std::size_t kHeadRoom = kHeadLimit + 4;
// Nearly every head fits the room in the connection's own frame; a longer one moves to a buffer
// of its own, which the connection gives back once what it holds fits the frame again.
constexpr std::size_t kInlineRoom = 4096;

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

// The 500 JSON answer to a handler that threw.
// Past the bodies the server reads at once (in all or from this address): nothing of the request
// was acted on, and it may be sent again once others are done.
HttpResponse body_budget_refusal() {
  return HttpResponse::service_unavailable().with_header("Retry-After", "1").with_text("Too many request bodies in progress");
}

HttpResponse handler_fault_reply(const std::string& method, const std::string& raw_path, const std::string& message) {
  const std::string id = request_id();
  router_log.error("HTTP handler panicked request_id={} method={} path={} panic={}", id, method, raw_path, message);
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "internal_server_error";
  body["message"] = "Request handling failed unexpectedly";
  body["request_id"] = id;
  body["method"] = method;
  body["path"] = raw_path;
  return sdk::http::json_response(HttpResponse::internal_server_error(), body);
}

// A path that starts with several slashes is routed as if it had one.
void collapse_leading_slashes(std::string& path) {
  // Nearly every path starts with one slash and is left as it is.
  if (!path.empty() && " \t\r\n\f\v"sv.find(path[0]) == std::string_view::npos && !path.starts_with("//"sv))
    return;
  std::string trimmed = trim_space(path);
  if (trimmed.starts_with("//")) {
    auto first = trimmed.find_first_not_of('/');
    path = "/" + (first == std::string::npos ? std::string() : trimmed.substr(first));
  }
}

// The handler of the path answers its own pre-flight requests.
bool route_answers_preflight(const HttpServer& server, std::string path) {
  collapse_leading_slashes(path);
  auto match = server.find_handler(path, "OPTIONS");
  return match && match->handler->answers_preflight();
}

// A handler that set any CORS header of its own keeps its set: the server's would contradict it
// (other origins, fewer methods or exposed headers).
bool has_own_cors(const HttpResponse& resp) {
  if (!resp.server_cors) return true;
  constexpr std::string_view kPrefix = "Access-Control-";
  for (const auto& [name, value] : resp.headers)
    if (name.size() > kPrefix.size() && base::ascii_iequals(std::string_view(name).substr(0, kPrefix.size()), kPrefix))
      return true;
  return false;
}

// The handler that answers the request (its path made the handler's own), or null; `prepared`
// its fixed replies when it has any.
std::shared_ptr<HttpHandler> find_route(const HttpServer& server, HttpRequest& request, bool get_or_head,
                                        const PreparedReplies*& prepared) {
  if (const RouteHit hit = server.match_route(request.path, request.method)) {
    prepared = hit.prepared;
    request.trailing_slash = hit.sub_path.size() > 1 && request.path.size() > 1 && request.path.back() == '/';
    // The sub-path is a view of the path itself, which assign copies from safely.
    request.path.assign(hit.sub_path.data(), hit.sub_path.size());
    return *hit.handler;
  }
  // Anyone can ask for paths nothing serves, as fast as it likes: each hint is written once per
  // address while it goes on asking (the first of a new one after a minute's quiet).
  static RepeatLog::Keyed hints(1024, std::chrono::seconds(60));
  if (request.path.starts_with("/onvif/"sv) && router_log.enabled(LogLevel::debug) &&
      hints.first(request.remote_addr.ip, "onvif"))
    router_log.debug("ONVIF path '{}' not matched. Registered prefixes: {}", request.path,
                     quoted_list(server.prefixes()));
  if (get_or_head && request.path.find('.') == std::string::npos && !request.path.starts_with("/api"sv)) {
    if (auto admin = server.handler_for_prefix("admin")) return admin;
  }
  if ((request.path == "/meeting"sv || request.path.starts_with("/meeting/"sv)) &&
      router_log.enabled(LogLevel::warn) && hints.first(request.remote_addr.ip, "meeting"))
    router_log.warn(
        "HTTP 404: no plugin prefix matched this path (REST is under /meeting/api/...; check MEETING_ENABLE, "
        "meeting.enable in YAML, and logs for 'Registering HTTP handler for /meeting/api') path={} prefixes={}",
        request.path, quoted_list(server.prefixes()));
  return nullptr;
}

// Routes the request: the answer when the server gives it itself (the landing page, no route),
// otherwise the handler that answers (its path made the handler's own) is left in `handler`, and
// its fixed replies, when it has any, in `prepared`.
std::optional<HttpResponse> pick_route(const HttpServer& server, HttpRequest& request,
                                       std::shared_ptr<HttpHandler>& handler, const PreparedReplies*& prepared) {
  collapse_leading_slashes(request.path);
  const bool get_or_head = base::ascii_iequals(request.method, "GET"sv) || base::ascii_iequals(request.method, "HEAD"sv);
  if (request.path == "/"sv && get_or_head) return landing_page_response(request.method);
  handler = find_route(server, request, get_or_head, prepared);
  if (!handler) return HttpResponse::not_found().with_text("Not Found");
  return std::nullopt;
}

// Whether another reply can follow this one on the connection, as its handler made it: a reply
// that asks to close, or whose end the client could not find (a transfer coding the body does not
// have, a length other than the body's), ends the connection.
bool reply_allows_reuse(const HttpResponse& resp, bool head_request) {
  for (const auto& [name, value] : resp.headers) {
    if (base::ascii_iequals(name, "Connection") && lists_token(value, "close")) return false;
    if (base::ascii_iequals(name, "Transfer-Encoding")) return false;
    if (base::ascii_iequals(name, "Content-Length") && !head_request &&
        parse_content_length(value) != resp.body_length())
      return false;
  }
  return true;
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

}  // namespace detail

namespace {

// What the server says of the connection in a reply.
enum class ConnectionLine { None, Close, KeepAlive };

// The handler's own connection option is kept unless it contradicts the server's decision to close.
void apply_connection_line(HttpResponse& resp, ConnectionLine& line) {
  for (auto it = resp.headers.begin(); it != resp.headers.end(); ++it) {
    if (!base::ascii_iequals(it->first, "Connection")) continue;
    if (line != ConnectionLine::Close || lists_token(it->second, "close")) {
      line = ConnectionLine::None;
      return;
    }
    resp.headers.erase(it);
    return;
  }
}

// One reply with the header lines the server adds (`cors`: its CORS set; `line`: the Connection
// header). The lines go straight into the head, written into `head` (the connection's buffer,
// kept from reply to reply). A file body is sent by the kernel from the file's pages; `head_only`
// leaves the body out (a HEAD request, a status that has none) while the head still announces its
// length.
void build_head(std::string& head, const HttpServer& server, HttpResponse& resp, bool cors, ConnectionLine line) {
  apply_connection_line(resp, line);
  head.clear();
  sdk::http::append_raw_head_lines(head, resp);
  if (cors) head += server.cors_header_lines();
  if (line == ConnectionLine::Close) head += "Connection: close\r\n";
  if (line == ConnectionLine::KeepAlive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
}

// The Connection line of a reply: the server's close, or the keep-alive an HTTP/1.0 client needs.
ConnectionLine connection_line(bool keep, bool version_1_1_or_later) {
  if (!keep) return ConnectionLine::Close;
  return version_1_1_or_later ? ConnectionLine::None : ConnectionLine::KeepAlive;
}

// A status whose reply has no body.
bool no_body_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

asio::awaitable<Result<void, std::string>> write_reply(ConnSocket& conn, const HttpServer& server, HttpResponse resp,
                                                       bool cors, ConnectionLine line, bool head_only,
                                                       std::chrono::seconds timeout, std::string& head) {
  build_head(head, server, resp, cors, line);
  boost::system::error_code ec;
  if (resp.file && !head_only && resp.file->length() > 0) {
    auto op = conn.send_file(head.data(), head.size(), resp.file->fd(), resp.file->offset(), resp.file->length(),
                             timeout);
    ec = co_await std::move(op);
  } else {
    const std::size_t body_size = head_only || resp.file ? 0 : resp.body.size();
    auto op = conn.write_all(head.data(), head.size(), resp.body.data(), body_size, timeout);
    ec = co_await std::move(op);
  }
  if (ec) co_return Err{ec.message()};
  co_return Result<void, std::string>{};
}

// What the connection does after a request: carries the next, ends, or (from the paths that do
// not answer themselves) routes the request as the connection's own common path does.
enum class Next { Serve, Close, Route };

// Parsed heads a serving thread keeps for its next connections: the nodes of a head's header map
// and its strings serve the requests of many short connections, not only those of one.
class PooledHead {
 public:
  PooledHead() {
    auto& pool = free_heads();
    if (pool.empty()) {
      head_ = std::make_unique<ParsedHead>();
    } else {
      head_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~PooledHead() {
    auto& pool = free_heads();
    if (pool.size() < kKept) pool.push_back(std::move(head_));
  }
  PooledHead(const PooledHead&) = delete;
  PooledHead& operator=(const PooledHead&) = delete;
  ParsedHead& get() { return *head_; }

 private:
  static constexpr std::size_t kKept = 64;
  static std::vector<std::unique_ptr<ParsedHead>>& free_heads() {
    thread_local std::vector<std::unique_ptr<ParsedHead>> pool;
    return pool;
  }
  std::unique_ptr<ParsedHead> head_;
};

// The buffers a connection keeps from request to request: the bytes read (the first `buffered`
// of `buf`, `room` bytes that are never cleared) and the reply head.
struct ConnBuffers {
  ConnBuffers() = default;
  ConnBuffers(const ConnBuffers&) = delete;
  ConnBuffers& operator=(const ConnBuffers&) = delete;
  // In the connection's own frame and never filled before it is read into: a connection that
  // carries one request pays neither an allocation nor the clearing of 4 KiB for it.
  std::array<char, kInlineRoom> inline_room;
  std::unique_ptr<char[]> large;
  char* buf = inline_room.data();
  std::size_t room = kInlineRoom;
  std::size_t buffered = 0;
  std::string head;
  // The path a request came with, before routing made it the handler's own.
  std::string raw_path;
  // The parsed head, parsed again for each request: its strings and the nodes of its header map
  // serve the next request (a handler that takes the map leaves an empty one), and the next
  // connection's once this one ends.
  PooledHead parsed;

  // Room for the longest head: the first `have` bytes move along.
  void grow(std::size_t have) {
    if (large) return;
    large = std::make_unique_for_overwrite<char[]>(kHeadRoom);
    std::memcpy(large.get(), buf, have);
    buf = large.get();
    room = kHeadRoom;
  }

  // Back to the room in the frame when the `buffered` bytes fit it: a connection that sent one
  // long head does not hold the longest head's room while it waits for the next request.
  void shrink() {
    if (!large || buffered > kInlineRoom) return;
    std::memcpy(inline_room.data(), large.get(), buffered);
    buf = inline_room.data();
    room = kInlineRoom;
    large.reset();
  }
};

// One request whose head has been read: `have` bytes are in the buffer, the head their first
// `head_len`; `keep` whether the connection may carry another one after it.
struct ReadRequest {
  explicit ReadRequest(ParsedHead& parsed) : head(parsed) {}
  ParsedHead& head;
  std::size_t have = 0;
  std::size_t head_len = 0;
  bool keep = false;
  bool head_request = false;
  ConnSocket::Clock::time_point read_deadline{};
  std::string body;
  // The guard's verdict on the request's Authorization, found before anything is routed.
  sdk::http::CredentialCheck credential = sdk::http::CredentialCheck::NotChecked;
  const void* credential_checker = nullptr;
  // What the body holds of the server's budget for bodies, until the request is answered.
  BodyBudget::Hold body_hold;
  // The connection's place at the door, for a live player that takes the connection over.
  const sdk::network::ConnectionGate::FirstMessage* place = nullptr;
};

// The place a live player marks by what its peer takes (none when the door offered none).
sdk::network::ConnectionGate::FirstMessage player_place(const ReadRequest& req) {
  return req.place ? *req.place : sdk::network::ConnectionGate::FirstMessage{};
}

// Field names as the parsed head keeps them (lower case), made once.
const std::string kUpgradeField = "upgrade";
const std::string kAcceptField = "accept";
const std::string kAuthorizationField = "authorization";

// Whether the request takes a path of its own (an answer of the server's, an upgrade, a stream,
// a body to read, a file job); the others are routed at once.
bool takes_own_path(const ParsedHead& head, bool cors) {
  if (!head.valid || head.content_length > 0 || head.chunked || head.framing_error != FramingError::None) return true;
  if (head.headers.contains(kUpgradeField)) return true;
  if (head.method == "OPTIONS"sv && cors) return true;
  if (auto accept = head.headers.find(kAcceptField);
      accept != head.headers.end() && accept->second.find("text/event-stream"sv) != std::string::npos)
    return true;
  return head.method == "GET"sv && (head.path.starts_with("/flv/"sv) || head.path.starts_with("/uploads/"sv));
}

const std::string kExpectField = "expect";

// Whether the client waits for "100 Continue" before it sends the body (RFC 9110 10.1.1); an
// HTTP/1.0 client is never sent one.
bool expects_continue(const ParsedHead& head) {
  if (!head.version_1_1_or_later) return false;
  auto e = head.headers.find(kExpectField);
  return e != head.headers.end() && lists_token(e->second, "100-continue"sv);
}

// Whether a route, or the server itself, answers a request with a body: a request nothing serves
// is answered 404 whatever its body holds.
bool routed_or_own(const HttpServer& server, const ParsedHead& head, bool cors) {
  if (head.method == "GET"sv || head.method == "HEAD"sv || (head.method == "OPTIONS"sv && cors)) return true;
  std::string path = head.path;
  collapse_leading_slashes(path);
  return static_cast<bool>(server.match_route(path, head.method));
}

// Keeps what follows the request (the next one of a pipelining client) for the next round. The
// buffer keeps its room (and its size) for the next head, so a request neither allocates nor
// clears any for it.
void keep_rest(ConnBuffers& bufs, std::size_t have, std::size_t consumed) {
  const std::size_t used = std::min(consumed, have);
  if (have > used) std::memmove(bufs.buf, bufs.buf + used, have - used);
  bufs.buffered = have - used;
}

// Ends a connection whose answer went out before the request's body was read: the unread body
// would turn the close into a reset that can destroy the answer before the client reads it. Our
// side ends first, then a bounded amount of what is still arriving is discarded.
asio::awaitable<void> close_unread(ConnSocket& conn) {
  Stream stream = conn.take();
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    char sink[8192];
    boost::system::error_code ec;
    auto rd = stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(rd);
    drained += n;
    if (ec) break;
  }
}

// Hands an upgrade request to its WebSocket handler, within the bound on upgraded connections.
// The connection may live for hours: what the client sent once (a head of up to 16 KiB, its
// cookies, the parsed map) is given back here, and the handshake keeps only its own copy.
asio::awaitable<Result<Next, std::string>> serve_upgrade(ConnSocket& conn, const std::shared_ptr<HttpServer>& server,
                                                         ConnBuffers& bufs, ReadRequest& req,
                                                         const sdk::http::SocketAddr& peer, WebSocketMatch ws) {
  ParsedHead& head = req.head;
  if (ws.handler->acts()) {
    HttpRequest asked;
    asked.method = head.method;
    asked.path = head.path;
    asked.remote_addr = peer;
    asked.headers = head.headers;
    if (auto refused = sdk::http::refuse_foreign(server->settings().guard.get(), asked)) {
      req.keep = false;
      auto op = write_reply(conn, *server, std::move(*refused), false, ConnectionLine::Close, req.head_request,
                            server->settings().write_timeout, bufs.head);
      auto r = co_await std::move(op);
      if (!r) co_return Err{std::move(r).error()};
      co_return Next::Close;
    }
  }
  auto place = server->take_long_lived_place(peer.to_string(), player_place(req));
  if (!place) {
    req.keep = false;
    auto op = write_reply(conn, *server,
                          HttpResponse::service_unavailable().with_text("Too many WebSocket connections"), false,
                          ConnectionLine::Close, req.head_request, server->settings().write_timeout, bufs.head);
    auto r = co_await std::move(op);
    if (!r) co_return Err{std::move(r).error()};
    co_return Next::Close;
  }
  std::string request_bytes(bufs.buf, req.have);
  sdk::http::HeaderMap headers = std::move(head.headers);
  std::optional<std::string> query = std::move(head.query);
  head = ParsedHead{};
  bufs.large.reset();
  bufs.buf = bufs.inline_room.data();
  bufs.room = kInlineRoom;
  bufs.head = std::string();
  auto op = serve_websocket(conn.take(), std::move(request_bytes), std::move(ws.sub_path), std::move(query),
                            std::move(headers), std::move(ws.handler), server->made_serve_loops(),
                            server->settings().websocket_ping_after, peer, player_place(req));
  auto r = co_await std::move(op);
  // A client can fail the handshake on every connection it opens: each error is written once per
  // address while it goes on.
  static RepeatLog::Keyed errors(1024, std::chrono::seconds(60));
  if (!r && errors.first(peer.ip, r.error())) log.error("WebSocket error: {}", r.error());
  co_return Next::Close;
}

// The refusal of the guard's check that the route of a request with a body makes (see
// HeadCheck), judged on its head and the login verified from it; none when it may go on.
std::optional<HttpResponse> refuse_on_head(const HttpServer& server, const sdk::http::AccessGuard& guard,
                                           const ReadRequest& req, const sdk::http::SocketAddr& peer) {
  std::string path = req.head.path;
  collapse_leading_slashes(path);
  const RouteHit hit = server.match_route(path, req.head.method);
  if (!hit) return std::nullopt;
  HttpRequest asked;
  asked.method = req.head.method;
  asked.path.assign(hit.sub_path.data(), hit.sub_path.size());
  asked.query = req.head.query;
  asked.remote_addr = peer;
  asked.headers = req.head.headers;
  asked.credential = req.credential;
  asked.credential_checker = req.credential_checker;
  return sdk::http::refuse_on_head(**hit.handler, guard, asked);
}

// Answers a request that takes a path of its own (see takes_own_path); Next::Route hands it back
// with its body read, to be routed as any other.
asio::awaitable<Result<Next, std::string>> serve_own_path(ConnSocket& conn, const std::shared_ptr<HttpServer>& server,
                                                         ConnBuffers& bufs, ReadRequest& req,
                                                         const sdk::http::SocketAddr& peer) {
  const auto& settings = server->settings();
  ParsedHead& head = req.head;
  bool& keep = req.keep;
  const bool head_request = req.head_request;
  const std::size_t have = req.have;
  const std::size_t head_len = req.head_len;
  const std::string_view bytes(bufs.buf, have);
  // A body that keeps a real upload's pace is read on past it: the read time-out then counts from
  // its last read at that pace, so a slow link's large upload ends, and a trickle does not last.
  auto deadline = req.read_deadline;
  auto paced = [&] {
    if (conn.keeps_pace()) deadline = std::max(deadline, ConnSocket::Clock::now() + settings.read_timeout);
  };
  const bool cors = server->cors();
  auto finish = [&](HttpResponse resp, bool with_cors) -> asio::awaitable<Result<Next, std::string>> {
    const bool add_cors = with_cors && cors && !has_own_cors(resp);
    const bool head_only = head_request || no_body_status(resp.status);
    keep = keep && reply_allows_reuse(resp, head_request) && !conn.closing();
    const ConnectionLine line = connection_line(keep, head.version_1_1_or_later);
    auto op = write_reply(conn, *server, std::move(resp), add_cors, line, head_only,
                          settings.write_timeout, bufs.head);
    auto r = co_await std::move(op);
    if (!r) co_return Err{std::move(r).error()};
    co_return keep ? Next::Serve : Next::Close;
  };

  if (!head.valid) {
    keep = false;
    auto op = finish(HttpResponse::bad_request().with_text("Invalid HTTP request"), false);
    co_return co_await std::move(op);
  }
  if (head.framing_error != FramingError::None) {
    // Where this request ends is not known (or not what a proxy in front of us may take it to
    // be): nothing of it is acted on, and nothing after it is read as another request.
    keep = false;
    const std::uint16_t status = framing_error_status(head.framing_error);
    HttpResponse refusal = status == 400 ? HttpResponse::bad_request() : HttpResponse(status, "HTTP Version Not Supported");
    auto op = finish(std::move(refusal).with_text(std::string(framing_error_text(head.framing_error))), false);
    auto r = co_await std::move(op);
    if (r) {
      auto close = close_unread(conn);
      co_await std::move(close);
    }
    co_return r;
  }
  if (is_websocket_upgrade(head.headers)) {
    if (auto ws = server->find_websocket_handler(head.path)) {
      auto op = serve_upgrade(conn, server, bufs, req, peer, std::move(*ws));
      co_return co_await std::move(op);
    }
  }

  const bool has_body = head.content_length > 0 || head.chunked;
  if (has_body && settings.guard) {
    // A caller the route refuses is answered on its head: nothing it sends is read into memory,
    // and it holds no share of the bodies in progress.
    if (auto refused = refuse_on_head(*server, *settings.guard, req, peer)) {
      keep = false;
      auto op = finish(std::move(*refused), false);
      auto r = co_await std::move(op);
      auto close = close_unread(conn);
      co_await std::move(close);
      co_return r;
    }
  }
  const bool verified = settings.guard && req.credential_checker == settings.guard.get() &&
                        req.credential == sdk::http::CredentialCheck::Verified;
  // A client that waits to be told to send its body is told at once when nothing serves the
  // request: its body is never asked for.
  const bool waits_to_send = has_body && expects_continue(head);
  if (waits_to_send && !routed_or_own(*server, head, cors)) {
    keep = false;
    auto op = finish(HttpResponse::not_found().with_text("Not Found"), true);
    auto r = co_await std::move(op);
    auto close = close_unread(conn);
    co_await std::move(close);
    co_return r;
  }
  // The head passed what it is judged by: a client waiting for it is asked for the body now, once
  // it is known that the body will be read (the budget takes it).
  auto ask_for_body = [&]() -> asio::awaitable<Result<void, std::string>> {
    if (!waits_to_send) co_return Result<void, std::string>{};
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto op = conn.write_all(kContinue.data(), kContinue.size(), nullptr, 0, settings.write_timeout);
    if (auto ec = co_await std::move(op)) co_return Err{ec.message()};
    co_return Result<void, std::string>{};
  };

  // Body: what came with the head, then the rest, capped and bounded by the read time-out.
  std::string& body = req.body;
  std::size_t consumed = head_len;
  if (head.content_length > 0) {
    if (head.content_length > settings.max_body_bytes) {
      keep = false;
      auto op = finish(HttpResponse(413, "Payload Too Large").with_text("Payload Too Large"), true);
      auto r = co_await std::move(op);
      auto close = close_unread(conn);
      co_await std::move(close);
      co_return r;
    }
    const auto want = static_cast<std::size_t>(head.content_length);
    req.body_hold = server->body_budget()->hold(peer.ip, BodyBudget::kind_of(verified, true, head.content_length));
    auto over_budget = [&]() -> asio::awaitable<Result<Next, std::string>> {
      keep = false;
      body = std::string();
      auto op = finish(body_budget_refusal(), true);
      auto r = co_await std::move(op);
      auto close = close_unread(conn);
      co_await std::move(close);
      co_return r;
    };
    // A body holds the budget of the bytes it has received, never of room it was not sent: a peer
    // that announces a large body and trickles it holds what it sent. Each read takes what has
    // come (at most a piece), once the budget has taken it.
    constexpr std::size_t kPiece = 64 * 1024;
    if (!req.body_hold.grow_to(std::min<std::size_t>(want, have - head_len))) {
      auto op = over_budget();
      co_return co_await std::move(op);
    }
    body = std::string(bytes.substr(head_len, want));
    consumed += body.size();
    if (body.size() < want) {
      {
        auto op = ask_for_body();
        if (auto asked = co_await std::move(op); !asked) co_return Err{std::move(asked).error()};
      }
      // Until it is whole, the body holds the connection's place only for what its bytes earn.
      conn.arriving(have, true);
      // While it is read, the body may give way to a newcomer's (see BodyBudget).
      req.body_hold.may_give_way([&conn] { conn.stop_reading_from_any_thread(); });
      struct ReadDone {
        BodyBudget::Hold& hold;
        ~ReadDone() { hold.read_done(); }
      } reading{req.body_hold};
      while (body.size() < want) {
        auto wait = conn.wait_readable(deadline);
        const boost::system::error_code waited = co_await std::move(wait);
        if (req.body_hold.gave_way()) {
          auto op = over_budget();
          co_return co_await std::move(op);
        }
        if (waited == asio::error::timed_out) co_return Err{std::string("timed out reading the request body")};
        if (waited) co_return Err{waited.message()};
        const std::size_t old = body.size();
        // At least one byte, so that a peer that closed is read as such.
        const std::size_t step = std::min({want - old, kPiece, std::max<std::size_t>(conn.readable(), 1)});
        if (!req.body_hold.grow_to(old + step)) {
          auto op = over_budget();
          co_return co_await std::move(op);
        }
        // The string's own growth keeps the copies few.
        body.resize(old + step);
        boost::system::error_code ec;
        auto op = conn.read_some(body.data() + old, step, deadline, ec);
        const std::size_t n = co_await std::move(op);
        if (!ec && n == 0) ec = asio::error::eof;
        body.resize(old + n);
        conn.arriving(n);
        paced();
        if (req.body_hold.gave_way()) {
          auto refused = over_budget();
          co_return co_await std::move(refused);
        }
        if (ec == asio::error::timed_out) co_return Err{std::string("timed out reading the request body")};
        if (ec) co_return Err{ec.message()};
      }
    }
  }
  // The bytes in the buffer, which a chunked body reads on into.
  std::size_t filled = have;
  if (head.chunked) {
    ChunkedBodyReader reader(settings.max_body_bytes);
    req.body_hold = server->body_budget()->hold(peer.ip, BodyBudget::kind_of(verified, false, 0));
    consumed += reader.feed(bytes.substr(head_len), body);
    if (reader.state() == ChunkedBodyReader::State::More) {
      auto op = ask_for_body();
      if (auto asked = co_await std::move(op); !asked) co_return Err{std::move(asked).error()};
      conn.arriving(have, true);
    }
    req.body_hold.may_give_way([&conn] { conn.stop_reading_from_any_thread(); });
    struct ReadDone {
      BodyBudget::Hold& hold;
      ~ReadDone() { hold.read_done(); }
    } reading{req.body_hold};
    while (reader.state() == ChunkedBodyReader::State::More) {
      // Counted as it is decoded: a read past the budget is the last one taken.
      if (req.body_hold.gave_way() || !req.body_hold.grow_to(body.size())) {
        keep = false;
        body = std::string();
        auto op = finish(body_budget_refusal(), true);
        auto r = co_await std::move(op);
        auto close = close_unread(conn);
        co_await std::move(close);
        co_return r;
      }
      // Everything buffered is read: the buffer takes what comes next (at most what is left of
      // the body and the next request's head once the body ends).
      bufs.grow(0);
      boost::system::error_code ec;
      auto op = conn.read_some(bufs.buf, bufs.room, deadline, ec);
      const std::size_t n = co_await std::move(op);
      if (!ec && n == 0) ec = asio::error::eof;
      if (req.body_hold.gave_way()) continue;  // refused above
      if (ec == asio::error::timed_out) co_return Err{std::string("timed out reading the request body")};
      if (ec) co_return Err{ec.message()};
      conn.arriving(n);
      paced();
      filled = n;
      consumed = reader.feed(std::string_view(bufs.buf, n), body);
    }
    if (reader.state() != ChunkedBodyReader::State::Done) {
      // Nothing of the request is acted on, and where it ends is not known.
      keep = false;
      body.clear();
      auto op = reader.state() == ChunkedBodyReader::State::TooLarge
                    ? finish(HttpResponse(413, "Payload Too Large").with_text("Payload Too Large"), true)
                    : finish(HttpResponse::bad_request().with_text("Invalid chunked body"), false);
      auto r = co_await std::move(op);
      auto close = close_unread(conn);
      co_await std::move(close);
      co_return r;
    }
    // The handler sees the body as one with its length (RFC 9112 7.1.3).
    head.headers.erase("transfer-encoding");
    head.headers.insert_or_assign("content-length", std::to_string(body.size()));
  }
  keep_rest(bufs, filled, consumed);
  // The request is whole: the server works on it now.
  conn.answering();

  if (head.method == "OPTIONS" && cors && !route_answers_preflight(*server, head.path)) {
    auto op = finish(cors_preflight_response(server->cors_origin()), false);
    co_return co_await std::move(op);
  }

  if (auto accept = head.headers.find("accept");
      accept != head.headers.end() && accept->second.find("text/event-stream") != std::string::npos) {
    if (auto sse = match_sse_route(head.path)) {
      // A stream gives out what the read it mirrors does (host figures, a track's frames, the test
      // cases' addresses with their credentials): the same read check, the login when it is on.
      HttpRequest asked;
      asked.method = head.method;
      asked.path = head.path;
      asked.remote_addr = peer;
      asked.headers = head.headers;
      asked.credential = req.credential;
      asked.credential_checker = req.credential_checker;
      if (auto refused = sdk::http::refuse_read(settings.guard.get(), asked)) {
        auto op = finish(std::move(*refused), false);
        co_return co_await std::move(op);
      }
      // Each stream holds its connection and a timer for as long as the client likes.
      EventStreamSlots::Refusal full = EventStreamSlots::Refusal::None;
      EventStreamSlots::Slot slot = server->event_streams()->take(peer.ip, full);
      if (!slot) {
        keep = false;
        HttpResponse busy = full == EventStreamSlots::Refusal::Address
                                ? HttpResponse(429, "Too Many Requests").with_text("Too many event streams from this address")
                                : HttpResponse(503, "Service Unavailable").with_text("Too many event streams");
        busy.with_header("Retry-After", "10");
        auto op = finish(std::move(busy), true);
        co_return co_await std::move(op);
      }
      // A stream is a long-lived reply: it shares their bound with the upgrades.
      auto long_place = server->take_long_lived_place(peer.to_string(), player_place(req), false);
      if (!long_place) {
        keep = false;
        auto op = finish(HttpResponse(503, "Service Unavailable").with_header("Retry-After", "10").with_text(
                             "Too many event streams"),
                         true);
        co_return co_await std::move(op);
      }
      Stream stream = conn.take();
      // The stream's place may go to a newcomer of an address holding fewer: its connection is
      // then ended (shutdown(2) is safe from the newcomer's thread), and the stream with it.
      auto offered = slot.may_give_way([fd = beast::get_lowest_layer(stream).socket().native_handle()] {
        ::shutdown(fd, SHUT_RDWR);
      });
      auto op = run_sse(stream, server, *sse, head.path, head.query, player_place(req));
      auto r = co_await std::move(op);
      if (!r) co_return Err{std::move(r).error()};
      co_return Next::Close;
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
      // A client can ask without its signature as often as it likes, naming any path: the refusal
      // is written once per address while it goes on asking (the path and reason are its text,
      // never its kind).
      static RepeatLog::Keyed refusals(1024, std::chrono::seconds(60));
      if (!auth) {
        if (refusals.first(peer.ip, "flv play refused"))
          log.info("HTTP-FLV play refused for {}: {}", stream_path, auth.error());
        auto op = finish(HttpResponse::forbidden().with_text("Forbidden"), true);
        co_return co_await std::move(op);
      }
      log.info("HTTP-FLV session starting for stream: {}", stream_path);
      Stream stream = conn.take();
      auto op = run_flv_session(stream, server, stream_path, player_place(req));
      auto r = co_await std::move(op);
      if (!r) log.debug("HTTP-FLV session ended for {}: {}", stream_path, r.error());
      co_return Next::Close;
    }
  }

  if (head.method == "GET" && head.path.starts_with("/uploads/")) {
    std::string path = head.path;
    auto job = [path]() -> asio::awaitable<HttpResponse> { co_return upload_response(path); };
    HttpResponse resp;
    try {
      auto op = asio::co_spawn(http::blocking_executor(), job, asio::use_awaitable);
      resp = co_await std::move(op);
    } catch (...) {
      resp = HttpResponse::not_found().with_text("File not found");
    }
    auto op = finish(std::move(resp), true);
    co_return co_await std::move(op);
  }

  co_return Next::Route;
}

// A fixed reply as it goes out with one Connection line of the server's (none on a kept
// connection, the close, the keep-alive of an HTTP/1.0 client): head and body in one buffer,
// written once per serving thread, server and line, so a request for it copies nothing. The
// entry holds the reply, so no other reply can take its address while the entry stands.
struct PreparedWire {
  std::uint64_t server = 0;
  std::shared_ptr<const HttpResponse> reply;
  bool cors = false;
  ConnectionLine line = ConnectionLine::None;
  std::string bytes;
  std::size_t head_size = 0;
  bool no_body = false;
  bool reusable_get = false;
  bool reusable_head = false;
};

// A handful of fixed replies per thread (there are few, each with a line or two), the oldest
// replaced first.
struct PreparedWires {
  std::array<PreparedWire, 8> entries;
  std::size_t next = 0;
};
thread_local PreparedWires t_wires;

const PreparedWire& prepared_wire(const HttpServer& server, const std::shared_ptr<const HttpResponse>& reply,
                                  bool cors, ConnectionLine line) {
  for (const auto& w : t_wires.entries)
    if (w.reply.get() == reply.get() && w.server == server.serial() && w.cors == cors && w.line == line) return w;
  PreparedWire& w = t_wires.entries[t_wires.next];
  t_wires.next = (t_wires.next + 1) % t_wires.entries.size();
  HttpResponse resp = *reply;
  w.server = server.serial();
  w.reply = reply;
  w.cors = cors;
  w.line = line;
  w.no_body = no_body_status(resp.status);
  w.reusable_get = reply_allows_reuse(resp, false);
  w.reusable_head = reply_allows_reuse(resp, true);
  build_head(w.bytes, server, resp, cors && !has_own_cors(resp), line);
  w.head_size = w.bytes.size();
  // A reply whose body is a file is never prepared: the server sends such bodies itself.
  if (!w.no_body && !resp.file) w.bytes.append(resp.body.data(), resp.body.size());
  return w;
}

// "HTTP Request: <method> <target>", put together without the formatter (one per request): the
// line is the same as the formatter makes it.
void log_request(std::string_view method, std::string_view target) {
  log_write_pieces(LogLevel::info, log.module(), {"HTTP Request: "sv, method, " "sv, target});
}

}  // namespace

namespace {

// A handler's wait on another party takes a long-lived place of the connection's, and leaves the
// connection idle at a full door while it lasts.
class ConnectionWait final : public sdk::http::OutsideWait {
 public:
  ConnectionWait(const HttpServerSettings& settings, const sdk::network::ConnectionGate::FirstMessage& place)
      : settings_(settings), place_(place) {}
  bool begin() const override {
    if (!place_.hold_long(websocket_cap(settings_))) return false;
    place_.idle();
    return true;
  }
  void end() const override {
    place_.end_long();
    place_.busy_for(kAnswer);  // its reply goes out now
  }

 private:
  static constexpr std::chrono::seconds kAnswer{3};
  const HttpServerSettings& settings_;
  const sdk::network::ConnectionGate::FirstMessage& place_;
};

}  // namespace

asio::awaitable<Result<void, std::string>> handle_http_connection(ConnSocket conn, sdk::http::SocketAddr peer,
                                                                  std::shared_ptr<HttpServer> server,
                                                                  sdk::network::ConnectionGate::FirstMessage place) {
  if (log.enabled(LogLevel::debug)) log.debug("New HTTP connection from {}", peer.to_string());
  const auto& settings = server->settings();
  const unsigned cap = std::max(1u, settings.max_requests_per_connection);
  const bool cors = server->cors();
  ConnBuffers bufs;
  const ConnectionWait outside(settings, place);
  // A request is read, routed and answered in this frame: the common one costs no coroutine
  // frame but its handler's (and the reactor's read when it has to wait).
  for (unsigned served = 0; served < cap; ++served) {
    const bool first = served == 0;
    const bool last = served + 1 == cap;
    // Head: read until the blank line, at most the longest head; head and body together are
    // bounded by the read time-out. Between requests the connection may stay idle for the idle
    // time-out; the read time-out then counts from the next request's first bytes. The bytes are
    // kept, so a WebSocket handshake still sees the request as sent.
    bufs.shrink();
    std::size_t have = std::exchange(bufs.buffered, 0);
    bool started = first || have > 0;
    auto deadline = ConnSocket::Clock::now() + (started ? settings.read_timeout : settings.idle_timeout);
    // Set once the request's first bytes ended an idle wait: its read time-out then counts from
    // them, and the clock is read for it only when the request has more to read (nearly every
    // head comes whole in one read).
    bool read_deadline_due = false;
    std::size_t scanned = 0;
    std::size_t head_end = 0;
    // Bytes of a head still arriving that have not yet been counted for the connection's place.
    std::size_t uncounted = have;
    while (true) {
      // The blank line may straddle two reads.
      auto pos = std::string_view(bufs.buf, have).find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
      if (pos != std::string_view::npos) {
        head_end = pos + 4;
        break;
      }
      scanned = have;
      if (have >= bufs.room) {
        if (bufs.room >= kHeadRoom) break;
        bufs.grow(have);
      }
      if (std::exchange(read_deadline_due, false)) deadline = ConnSocket::Clock::now() + settings.read_timeout;
      // A head that came with the one before (pipelined) and is not whole holds the place only
      // for what its bytes earn.
      if (uncounted > 0) conn.arriving(std::exchange(uncounted, 0));
      boost::system::error_code ec;
      std::size_t n = 0;
      // What is there is read without a frame of the socket's; only a wait in the reactor has one.
      if (!conn.read_now(bufs.buf + have, bufs.room - have, deadline, ec, !started, n)) {
        // A keep-alive waiting for its next request holds no place that a new client needs.
        if (!started) conn.between_requests();
        auto op = conn.wait_and_read(bufs.buf + have, bufs.room - have, deadline, ec, !started);
        n = co_await std::move(op);
      }
      // An idle connection ends quietly.
      if (!started && (ec || n == 0)) co_return Result<void, std::string>{};
      if (ec == asio::error::timed_out) co_return Err{std::string("timed out reading the request head")};
      if (ec) co_return Err{ec.message()};
      if (n == 0) {
        if (have == 0) co_return Result<void, std::string>{};
        co_return Err{std::string("connection closed before the request head was complete")};
      }
      if (!started) {
        started = true;
        read_deadline_due = true;
      }
      have += n;
      uncounted += n;
    }
    if (head_end == 0) {
      // No route sees a part of a head. Our side ends after the answer, and what the client still
      // sends is read (bounded in time and bytes) until it closes, so that the answer is not lost
      // to a reset.
      auto op = write_reply(conn, *server,
                            HttpResponse(431, "Request Header Fields Too Large").with_text("Request Header Fields Too Large"),
                            false, ConnectionLine::Close, false, settings.write_timeout, bufs.head);
      auto r = co_await std::move(op);
      if (!r) co_return Err{std::move(r).error()};
      auto close = close_unread(conn);
      co_await std::move(close);
      co_return Result<void, std::string>{};
    }
    ReadRequest req(bufs.parsed.get());
    req.have = have;
    req.head_len = head_end;
    req.place = &place;
    parse_head_into(std::string_view(bufs.buf, req.head_len), req.head);
    conn.first_request();
    req.read_deadline = deadline;
    ParsedHead& head = req.head;
    // The connection carries another request when the client asks for it: a body whose end is
    // not known is a framing error, which ends the connection in any case. An HTTP/1.0 client
    // that sends a coding is read as chunked but never trusted with a next request: a proxy on
    // its way may not know the coding and frame the bytes otherwise (RFC 9112 6.1).
    req.keep = !last && settings.idle_timeout.count() > 0 && wants_keep_alive(head) &&
               !(head.chunked && !head.version_1_1_or_later);
    req.head_request = head.method == "HEAD"sv;
    if (head.valid && log.enabled(LogLevel::info)) {
      // Only arguments (after "?", ";" or "#") or an absolute target's userinfo can hold a secret
      // to mask: a target without either is logged as it came.
      if (head.target.find_first_of("?@;#") == std::string::npos) log_request(head.method, head.target);
      else log_request(head.method, sdk::mask_url_secrets(head.target));
    }
    // A login is checked before the request is routed or its body read, off this loop: bcrypt
    // here would hold every connection the loop serves.
    if (head.valid && settings.guard && settings.guard->login_enabled()) {
      if (auto a = head.headers.find(kAuthorizationField); a != head.headers.end()) {
        const std::shared_ptr<const sdk::http::AccessGuard> guard = settings.guard;
        auto op = guard->verify(a->second, peer.ip);
        req.credential = co_await std::move(op);
        req.credential_checker = guard.get();
      }
    }
    if (takes_own_path(head, cors)) {
      if (read_deadline_due) req.read_deadline = ConnSocket::Clock::now() + settings.read_timeout;
      auto op = serve_own_path(conn, server, bufs, req, peer);
      auto next = co_await std::move(op);
      if (!next) co_return Err{std::move(next).error()};
      if (*next == Next::Close) break;
      if (*next == Next::Serve) continue;
    } else {
      keep_rest(bufs, have, req.head_len);
    }

    HttpRequest request;
    request.method = std::move(head.method);
    request.path = std::move(head.path);
    request.query = std::move(head.query);
    request.remote_addr = peer;
    request.headers.swap(head.headers);
    request.credential = req.credential;
    request.credential_checker = req.credential_checker;
    request.outside_wait = &outside;
    if (!req.body.empty()) request.body = sdk::Bytes(std::move(req.body));  // most requests have none
    // Kept for the answer to a handler that fails; the buffer serves every request of the connection.
    std::string& raw_path = bufs.raw_path;
    raw_path.assign(request.path);
    std::shared_ptr<HttpHandler> handler;
    const PreparedReplies* prepared = nullptr;
    const std::shared_ptr<const HttpResponse>* fixed = nullptr;
    HttpResponse resp;
    if (auto own = pick_route(*server, request, handler, prepared)) {
      resp = std::move(*own);
    } else if (prepared && (fixed = prepared->prepared_reply(request))) {
      // A fixed reply goes out from its bytes, written once for each Connection line. Whether the
      // connection stays open follows from the reply alone, as the entry of any line knows.
      const PreparedWire* wire = &prepared_wire(*server, *fixed, cors, ConnectionLine::None);
      const bool keep = req.keep && (req.head_request ? wire->reusable_head : wire->reusable_get) && !conn.closing();
      const ConnectionLine line = connection_line(keep, head.version_1_1_or_later);
      if (line != ConnectionLine::None) wire = &prepared_wire(*server, *fixed, cors, line);
      const char* a = wire->bytes.data();
      std::size_t a_size = req.head_request || wire->no_body ? wire->head_size : wire->bytes.size();
      const char* b = nullptr;
      std::size_t b_size = 0;
      if (auto ec = conn.send_now(a, a_size, b, b_size)) co_return Err{ec.message()};
      if (a_size > 0) {
        // The entry may be replaced while the rest waits for room: the rest goes from a copy.
        const std::string rest(a, a_size);
        auto op = conn.write_all(rest.data(), rest.size(), nullptr, 0, settings.write_timeout);
        if (auto ec = co_await std::move(op)) co_return Err{ec.message()};
      }
      head.headers.swap(request.headers);
      if (!keep) break;
      continue;
    } else {
      // The handler is awaited here; an exception becomes the 500 JSON answer.
      std::string method = request.method;
      std::string message;
      bool failed = false;
      try {
        auto op = handler->handle(std::move(request));
        resp = co_await std::move(op);
      } catch (const std::exception& e) {
        failed = true;
        message = e.what();
        async::print_fault(std::current_exception());
      } catch (...) {
        failed = true;
        message = "unknown panic payload";
        async::print_fault(std::current_exception());
      }
      if (failed) resp = handler_fault_reply(method, raw_path, message);
    }
    const bool add_cors = cors && !has_own_cors(resp);
    const bool head_only = req.head_request || no_body_status(resp.status);
    bool keep = req.keep && reply_allows_reuse(resp, req.head_request) && !conn.closing();
    const ConnectionLine line = connection_line(keep, head.version_1_1_or_later);
    if (resp.file && !head_only && resp.file->length() > 0) {
      // A file body goes out here too when the socket takes it whole (a live segment nearly
      // always): no frame of a writer; the rest waits for room, bounded by the write time-out.
      build_head(bufs.head, *server, resp, add_cors, line);
      const char* a = bufs.head.data();
      std::size_t a_size = bufs.head.size();
      std::uint64_t pos = resp.file->offset();
      std::uint64_t rest = resp.file->length();
      if (auto ec = conn.send_file_now(a, a_size, resp.file->fd(), pos, rest)) co_return Err{ec.message()};
      if (a_size + rest > 0) {
        auto op = conn.send_file_rest(a, a_size, resp.file->fd(), pos, rest, settings.write_timeout);
        if (auto ec = co_await std::move(op)) co_return Err{ec.message()};
      }
      // The client takes the body before it asks again.
      conn.next_request_later();
    } else if (resp.file) {
      auto op = write_reply(conn, *server, std::move(resp), add_cors, line, head_only, settings.write_timeout,
                            bufs.head);
      auto r = co_await std::move(op);
      if (!r) co_return Err{std::move(r).error()};
    } else {
      // A reply in memory goes out at once when the socket takes it whole (nearly always): no
      // frame of a writer. The rest waits for room, bounded by the write time-out.
      build_head(bufs.head, *server, resp, add_cors, line);
      const char* a = bufs.head.data();
      std::size_t a_size = bufs.head.size();
      const char* b = resp.body.data();
      std::size_t b_size = head_only ? 0 : resp.body.size();
      if (auto ec = conn.send_now(a, a_size, b, b_size)) co_return Err{ec.message()};
      if (a_size + b_size > 0) {
        auto op = conn.write_all(a, a_size, b, b_size, settings.write_timeout);
        if (auto ec = co_await std::move(op)) co_return Err{ec.message()};
      }
    }
    // A map the handler took is left empty (and is cleared again by the next parse in any case).
    head.headers.swap(request.headers);
    if (!keep) break;
  }
  co_return Result<void, std::string>{};
}

}  // namespace ostrivel::http
