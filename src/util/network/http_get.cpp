/*
 * Performs one GET as a coroutine that races against a timer. http_get starts the timer and runs
 * exchange beside it on a strand; exchange parses the URL, resolves, connects, adds TLS for https,
 * sends the request and collects the raw reply with read_all. Only when the peer has closed does
 * parse_reply split that text into status, headers and body, using dechunk where needed. Network
 * and format failures travel back as short texts in the Result, and sockets live in the coroutine
 * frame, so requests share no state.
 */
#include "util/network/http_get.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "base/async/select.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

namespace ostrivel::util::network {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Limits a single chunk and a declared Content-Length; read_all adds an allowance to it for the
// raw reply.
constexpr std::size_t kMaxReply = 64 * 1024;

// The lambda takes unsigned char because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Removes the chunked transfer coding; nothing when the framing is broken.
std::optional<std::string> dechunk(std::string_view in) {
  std::string out;
  // Each pass consumes a size line, its data and the line end after it. For
  // "5\r\n203.0\r\n7\r\n.113.7\n\r\n0\r\n\r\n" the passes append "203.0", then ".113.7\n", then
  // stop at size 0.
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    auto hex = in.substr(0, eol);
    std::size_t i = 0;
    // Stops at the first character that is no hex digit, so a chunk extension is ignored: "1a;x=y"
    // gives 26.
    for (; i < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); ++i)
      size = size * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(hex[i]))
                                                      ? hex[i] - '0'
                                                      : std::tolower(static_cast<unsigned char>(hex[i])) - 'a' + 10);
    // i is 0 when the line has no leading hex digit. Past this check size is at most 65536, so
    // size + 2 below cannot overflow.
    if (i == 0 || size > kMaxReply) return std::nullopt;
    in.remove_prefix(eol + 2);
    // The zero chunk ends the body; trailer fields after it are not looked at.
    if (size == 0) return out;
    if (in.size() < size + 2) return std::nullopt;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

// Expects the complete reply. head, body and the header lines are views into raw, but what goes
// into the result is copied, so the reply may outlive raw.
Result<HttpGetReply, std::string> parse_reply(std::string_view raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return Err(std::string("malformed reply"));
  auto head = raw.substr(0, head_end);
  auto body = raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  // 12 is the length of the shortest usable line, such as "HTTP/1.1 200".
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return Err(std::string("malformed reply"));
  auto sp = status_line.find(' ');
  // Guarantees three characters after the space for the digit loop: with the space at 8, a line of
  // 12 just passes.
  if (sp == std::string_view::npos || sp + 4 > status_line.size()) return Err(std::string("malformed reply"));
  HttpGetReply reply;
  for (int i = 1; i <= 3; ++i) {
    char c = status_line[sp + static_cast<std::size_t>(i)];
    if (!std::isdigit(static_cast<unsigned char>(c))) return Err(std::string("malformed reply"));
    reply.status = reply.status * 10 + static_cast<unsigned>(c - '0');
  }
  bool chunked = false;
  std::optional<std::size_t> length;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    // The last header line has no line end of its own, since head was cut before the blank line.
    // pos then lands past head.size() and the loop ends.
    if (e == std::string_view::npos) e = head.size();
    auto line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = lower(line.substr(0, colon));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-type") reply.content_type = std::string(value);
    else if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
    else if (name == "content-length") {
      std::size_t n = 0;
      for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return Err(std::string("malformed reply"));
        n = n * 10 + static_cast<std::size_t>(c - '0');
        // Checked after every digit, so n stays small enough that the next multiplication by 10
        // cannot overflow, however long the number is.
        if (n > kMaxReply) return Err(std::string("reply too large"));
      }
      length = n;
    }
  }
  // Chunked framing takes precedence over a Content-Length. With neither, the body is everything
  // up to the close of the connection.
  if (chunked) {
    auto d = dechunk(body);
    if (!d) return Err(std::string("malformed chunked body"));
    reply.body = std::move(*d);
  } else if (length) {
    // A shorter body means the connection ended early; bytes beyond the declared length are
    // dropped.
    if (body.size() < *length) return Err(std::string("reply ended early"));
    reply.body = std::string(body.substr(0, *length));
  } else {
    reply.body = std::string(body);
  }
  return reply;
}

// Reads until the peer closes (the request asks for Connection: close).
template <typename Stream>
asio::awaitable<Result<std::string, std::string>> read_all(Stream& s) {
  std::string raw;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Appended before ec is examined, so bytes delivered by the last read are kept.
    raw.append(buf, n);
    // The extra 8192 bytes leave room for the headers and chunk framing, which count towards raw
    // as well.
    if (raw.size() > kMaxReply + 8192) co_return Err(std::string("reply too large"));
    // Many TLS servers close without a closing alert, which shows up as stream_truncated; it is
    // taken as the end of the reply, like eof.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) break;
    if (ec) co_return Err(ec.message());
  }
  co_return raw;
}

// url is taken by value because parsed only holds views into it: the string has to stay in this
// frame across the awaits.
asio::awaitable<Result<HttpGetReply, std::string>> exchange(std::string url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) co_return Err(std::string("invalid URL"));
  auto scheme = lower(parsed->scheme());
  bool tls = scheme == "https";
  if (!tls && scheme != "http") co_return Err(std::string("unsupported scheme"));
  // host_address drops the brackets of an IPv6 literal, as the resolver and the certificate check
  // need, while host_header below keeps them and any explicit port.
  std::string host = parsed->host_address();
  if (host.empty()) co_return Err(std::string("invalid URL"));
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  std::string host_header = std::string(parsed->encoded_host_and_port());

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err("resolve: " + ec.message());
  tcp::socket socket(ex);
  // Tries the resolved endpoints in turn until one connects; ec reports a failure only when none
  // did.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err("connect: " + ec.message());

  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n", target,
                                    host_header);
  Result<std::string, std::string> raw = std::string();
  if (tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    // Sends the host name in the handshake, so that a server with several sites can pick the right
    // certificate.
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    // verify_peer alone checks the certificate chain; this callback also requires the certificate
    // to match the host. It must be set before the handshake, where verification takes place.
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err("TLS: " + ec.message());
    co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err("write: " + ec.message());
    raw = co_await read_all(stream);
  } else {
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err("write: " + ec.message());
    raw = co_await read_all(socket);
  }
  if (!raw) co_return Err(raw.error());
  co_return parse_reply(*raw);
}

}  // namespace

asio::awaitable<Result<HttpGetReply, std::string>> http_get(std::string url, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  // The limit starts counting here, before the strand is entered, so it covers name resolution,
  // connecting, TLS and reading together.
  asio::steady_timer timer(executor, limit);
  auto timeout = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    // ec is ignored on purpose: the wait also ends with an error when the exchange finishes first
    // and the timer is cancelled.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  // Nothing when the time limit came first; the reply is carried in an optional, as a value passed
  // back from another executor is default-made first.
  auto bounded = [&]() -> asio::awaitable<std::optional<Result<HttpGetReply, std::string>>> {
    // The first branch to finish cancels the other; index 0 is the exchange, 1 the timer. An
    // exchange that returns an Err counts as finished too, so a refused connection is reported at
    // once, not after the limit.
    auto r = co_await (exchange(std::move(url)) || timeout());
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  };
  // On a strand: the caller may be on any thread of the runtime, and the two branches must not
  // complete on two threads together.
  auto r = co_await ostrivel::async::on_strand(bounded());
  // An empty optional means only that time ran out; errors of the exchange itself are inside *r
  // and pass through below.
  if (!r) co_return Err(std::string("time limit reached"));
  co_return std::move(*r);
}

}  // namespace ostrivel::util::network
