/*
 * Pulls a live FLV stream over HTTP or HTTPS and publishes its tags to a stream path.
 * flv_pull_loop() parses the URL, connects, adds TLS when asked for, and hands the stream to
 * request_and_run(), which sends one GET and starts a Run. The Run reads the response header,
 * accepts only 2xx, then passes body bytes, chunked or plain, to the tag reader, whose callback
 * publishes each finished tag. Connecting, the TLS handshake and the response header each have
 * their own timeout; the body goes on until it ends or the token fires.
 */
#include "flv/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <optional>

#include <fmt/core.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "flv/reader.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "base/strings.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
const ostrivel::Logger log{"plugin_flv::client"};

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trim(std::string_view s) {
  return ostrivel::base::trim(s, " \t\n\v\f\r");
}

// Hexadecimal chunk size; chunk extensions after ";" are ignored. None when it does not parse.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  // "1a;name=x" is cut to "1a", which is 26.
  line = trim(line);
  if (auto semi = line.find(';'); semi != std::string_view::npos) line = trim(line.substr(0, semi));
  return ostrivel::base::parse_hex(line, 15);
}

// The connection behind a small read buffer; header lines, chunk-size lines and body bytes all
// come through it.
template <typename Stream>
struct Conn {
  // A reference, so the stream has to outlive this object; request_and_run() keeps both within one
  // coroutine.
  Stream& s;
  std::string buf;
  // Bytes before pos are used up but stay in buf until the next fill(), so consume() is cheap.
  std::size_t pos = 0;

  std::size_t avail() const { return buf.size() - pos; }
  // The view points into buf and is invalid after fill(), which may move or resize the buffer.
  // Callers take a new one after each read.
  std::string_view view() const { return std::string_view(buf).substr(pos); }
  void consume(std::size_t n) { pos += n; }

  // More bytes into the buffer; false at the end of the connection.
  asio::awaitable<Result<bool, FlvError>> fill() {
    // Drops the used-up front first, so the buffer grows only by what is still unread.
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    const std::size_t old = buf.size();
    // Makes room for a full read and then shrinks to what came: with 40 bytes left over and 100
    // read, the size goes from 40 to 8232 to 140.
    buf.resize(old + 8192);
    boost::system::error_code ec;
    auto op = s.async_read_some(asio::buffer(buf.data() + old, 8192), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(op);
    buf.resize(old + n);
    // Bytes that arrive are delivered first; a lasting error shows up again on the next read.
    if (n > 0) co_return true;
    // Some servers close the TCP connection without the TLS closing message. That is
    // stream_truncated, and it counts as an ordinary end here.
    if (!ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return false;
    co_return Err{FlvError::io(ec)};
  }

  // One line with its line end removed; none at the end of the connection.
  asio::awaitable<Result<std::optional<std::string>, FlvError>> line(std::size_t max) {
    for (;;) {
      auto v = view();
      if (auto nl = v.find('\n'); nl != std::string_view::npos) {
        // The limit applies to the text before the newline, including a "\r" that is removed
        // later.
        if (nl > max) break;
        std::string out(v.substr(0, nl));
        consume(nl + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        co_return std::optional<std::string>(std::move(out));
      }
      // Without this test a peer that never sends a newline would make the buffer grow without
      // end.
      if (v.size() > max) break;
      auto more = co_await fill();
      if (!more) co_return Err{std::move(more).error()};
      if (!*more) {
        // At the end of the connection, leftover text without a newline still counts as a last
        // line; with nothing left the result is an empty optional.
        if (avail() == 0) co_return std::optional<std::string>();
        std::string out(view());
        consume(avail());
        co_return std::optional<std::string>(std::move(out));
      }
    }
    co_return Err{FlvError::invalid_request(fmt::format("HTTP line longer than {} bytes", max))};
  }
};

// content_length stays empty both when the header is absent and when its value isn't a usable
// number; plain_body() then reads until the connection closes.
struct Header {
  unsigned status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
};

// Reads the status line and headers up to the blank line and leaves any body bytes that came along
// in the buffer of c, where the body readers start.
template <typename Stream>
asio::awaitable<Result<Header, FlvError>> read_header(Conn<Stream>& c, const FlvPullLimits& limits) {
  Header h;
  for (std::size_t n = 0;; ++n) {
    // n is 0 for the status line, so with a limit of 2 that line and two more are read, the
    // closing blank line included, and a further one is refused.
    if (n > limits.max_header_lines)
      co_return Err{FlvError::invalid_request(fmt::format("more than {} HTTP header lines", limits.max_header_lines))};
    auto l = co_await c.line(limits.max_header_line);
    if (!l) co_return Err{std::move(l).error()};
    // If the connection ends before any line arrived, status is still 0, which run() refuses as
    // not being 2xx.
    if (!*l) break;
    const std::string& text = **l;
    if (trim(text).empty()) break;
    if (n == 0) {
      // "HTTP/1.1 200 OK"
      auto sp = text.find(' ');
      if (text.rfind("HTTP/", 0) != 0 || sp == std::string::npos)
        co_return Err{FlvError::invalid_request("Invalid HTTP status line")};
      unsigned code = 0;
      // Exactly three digits are needed after the first space: "200" builds up as 2, 20, 200.
      std::size_t i = sp + 1, digits = 0;
      for (; i < text.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits)
        code = code * 10 + static_cast<unsigned>(text[i] - '0');
      if (digits != 3) co_return Err{FlvError::invalid_request("Invalid HTTP status line")};
      h.status = code;
      continue;
    }
    // Header names don't depend on case, so matching is done on a lowered copy.
    const std::string l2 = lower(text);
    if (l2.rfind("transfer-encoding:", 0) == 0 && l2.find("chunked") != std::string::npos) h.chunked = true;
    if (l2.rfind("content-length:", 0) == 0) {
      // 15 is the length of "content-length:".
      std::string_view v = trim(std::string_view(text).substr(15));
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      std::uint64_t len = 0;
      // At most 19 digits are accepted. The largest such number is below 2^64, so an accepted
      // length can't have overflowed.
      bool ok = !v.empty() && v.size() < 20;
      for (char ch : v) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) ok = false;
        else len = len * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      h.content_length = ok ? std::optional<std::uint64_t>(len) : std::nullopt;
    }
  }
  co_return h;
}

// State of one pull, from the response header to the end of the body. p is a reference to the
// caller's puller, and publisher stays null until run() has accepted the response.
template <typename Stream>
struct Run {
  Conn<Stream> c;
  const FlvPuller& p;
  ostrivel::sdk::SharedPublisherHandle publisher;
  ostrivel::codec::flv::FlvTagReader reader;
  FlvPublishState state;

  // Pieces may be cut anywhere, so the same reader and state are kept across calls. The callback
  // runs inside push(), and a malformed stream comes back as an invalid-request error.
  Result<void, FlvError> feed(std::string_view data) {
    // Remembered before the push, so the message is logged once, on the call that completes the
    // FLV header.
    const bool had_header = reader.header_read();
    auto r = reader.push(data, [this](FlvTag&& tag) { publish_flv_tag(publisher, tag, state); });
    if (!r) return Err{FlvError::invalid_request(r.error())};
    if (!had_header && reader.header_read()) log.debug("FLV Puller: FLV header read");
    return {};
  }

  // More bytes, or none when the token fired first or the connection ended (with their logs).
  enum class Got { Data, Cancelled, Closed };
  asio::awaitable<Result<Got, FlvError>> more() {
    if (p.cancel.is_cancelled()) {
      log.info("FLV Puller: Cancelled");
      co_return Got::Cancelled;
    }
    // Races the read against the token so that a silent server can't hold up a cancel. Index 0 is
    // the token, index 1 the read.
    auto r = co_await ostrivel::async::first_of(p.cancel.cancelled(), c.fill());
    if (r.index() == 0) co_return Got::Cancelled;
    auto& got = std::get<1>(r);
    if (!got) co_return Err{std::move(got).error()};
    if (!*got) {
      log.info("FLV Puller: Connection closed");
      co_return Got::Closed;
    }
    co_return Got::Data;
  }

  // A body with a length ends after that many bytes, even on a connection the server keeps open.
  asio::awaitable<Result<void, FlvError>> plain_body(std::optional<std::uint64_t> length) {
    // Buffered bytes are used before the connection is read again, since the start of the body may
    // have arrived together with the header.
    for (;;) {
      if (c.avail() > 0) {
        std::size_t n = c.avail();
        // With 10 bytes still due and 25 in the buffer, 10 are fed, the length drops to 0 and the
        // loop ends; the other 15 never reach the reader.
        if (length && *length < n) n = static_cast<std::size_t>(*length);
        auto f = feed(c.view().substr(0, n));
        c.consume(n);
        if (!f) co_return f;
        if (length) *length -= n;
      }
      // Tested before waiting for more, so a length of 0 or a completed body ends at once even if
      // the server stays connected.
      if (length && *length == 0) {
        log.info("FLV Puller: End of stream");
        co_return Result<void, FlvError>{};
      }
      auto m = co_await more();
      if (!m) co_return Err{std::move(m).error()};
      // A cancel or a closed connection ends the pull without an error; when no length is given,
      // closing is how the body ends.
      if (*m != Got::Data) co_return Result<void, FlvError>{};
    }
  }

  asio::awaitable<Result<void, FlvError>> chunked_body() {
    for (;;) {
      // more() is called only when the buffer runs short, so buffered chunks could otherwise be
      // worked off without a look at the token.
      if (p.cancel.is_cancelled()) {
        log.info("FLV Puller: Cancelled");
        co_return Result<void, FlvError>{};
      }
      // The chunk-size line.
      std::optional<std::string> line;
      // Waits through more() rather than c.line(), so a cancel also takes effect while a size line
      // is incomplete.
      for (;;) {
        auto v = c.view();
        if (auto nl = v.find('\n'); nl != std::string_view::npos && nl <= p.limits.max_header_line) {
          line = std::string(v.substr(0, nl));
          c.consume(nl + 1);
          break;
        }
        if (v.size() > p.limits.max_header_line)
          co_return Err{FlvError::invalid_request(
              fmt::format("HTTP chunk-size line longer than {} bytes", p.limits.max_header_line))};
        auto m = co_await more();
        if (!m) co_return Err{std::move(m).error()};
        if (*m != Got::Data) co_return Result<void, FlvError>{};
      }
      auto size = parse_chunk_size(*line);
      // The zero-sized chunk marks the end of the body. A size that doesn't parse, such as an
      // empty line, ends the pull the same way.
      if (!size || *size == 0) {
        log.info("FLV Puller: End of stream");
        co_return Result<void, FlvError>{};
      }
      if (*size > p.limits.max_chunk)
        co_return Err{FlvError::invalid_request(
            fmt::format("HTTP chunk of {} bytes exceeds the limit of {} bytes", *size, p.limits.max_chunk))};
      // The chunk's bytes go to the tag reader as they arrive, so a chunk is never held whole.
      std::uint64_t left = *size + 2;
      while (left > 0) {
        if (c.avail() == 0) {
          auto m = co_await more();
          if (!m) co_return Err{std::move(m).error()};
          if (*m == Got::Cancelled) co_return Result<void, FlvError>{};
          // Here the chunk is incomplete, so a closed connection is an error, unlike a close
          // between chunks.
          if (*m == Got::Closed) co_return Err{FlvError::io("early eof")};
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, c.avail()));
        // The last two bytes are the line end after the chunk data.
        const std::uint64_t data_left = left > 2 ? left - 2 : 0;
        const std::size_t data = static_cast<std::size_t>(std::min<std::uint64_t>(take, data_left));
        if (data > 0) {
          auto f = feed(c.view().substr(0, data));
          if (!f) co_return f;
        }
        c.consume(take);
        left -= take;
      }
    }
  }

  // Waits for the header, publishes the stream, runs the body and unpublishes. A cancel counts as
  // success.
  asio::awaitable<Result<void, FlvError>> run() {
    auto hop = read_header(c, p.limits);
    // The timeout covers the header as a whole, so a server that sends it slowly, line by line,
    // can't stretch it.
    auto race = co_await ostrivel::async::first_of(p.cancel.cancelled(),
                                                   ostrivel::async::with_timeout(std::move(hop), p.timeout));
    if (race.index() == 0) {
      log.info("FLV Puller: Cancelled");
      co_return Result<void, FlvError>{};
    }
    auto& timed = std::get<1>(race);
    // Two layers again: an empty timed means the time ran out, while an error inside header comes
    // from reading or parsing.
    if (!timed) co_return Err{FlvError::internal("Response timeout")};
    auto& header = *timed;
    if (!header) co_return Err{std::move(header).error()};
    log.debug("FLV Puller: HTTP response received, status={}, chunked={}, content_length={}", header->status,
              header->chunked,
              header->content_length ? fmt::format("Some({})", *header->content_length) : std::string("None"));
    // An error page is not a stream: nothing is published for it.
    if (header->status < 200 || header->status > 299)
      co_return Err{FlvError::invalid_request(fmt::format("HTTP status {}", header->status))};

    auto pub = p.stream_manager->publish(p.stream_path);
    if (!pub) co_return Err{FlvError::media(pub.error().to_string())};
    publisher = *pub;
    {
      // The write handle lives only in this block, so it is gone before feed() publishes through
      // the same publisher.
      auto w = publisher->write();
      w->set_plugin_name("flv");
      w->set_publisher_type("flv-pull");
      w->add_video_track();
      w->add_audio_track();
    }
    auto body = header->chunked ? chunked_body() : plain_body(header->content_length);
    // The result is held back so that the stream is unpublished after an error result as well as
    // after a normal end.
    auto r = co_await std::move(body);
    p.stream_manager->unpublish(p.stream_path);
    publisher.reset();
    co_return r;
  }
};

// Resolves the name and tries the addresses in turn until one connects. It has no time limit of
// its own; the caller wraps it in one.
asio::awaitable<Result<void, FlvError>> connect_tcp(tcp::socket& s, const std::string& host, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver r(executor);
  boost::system::error_code ec;
  auto eps = co_await r.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{FlvError::io(ec)};
  if (eps.empty()) co_return Err{FlvError::io("could not resolve to any address")};
  co_await asio::async_connect(s, eps, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{FlvError::io(ec)};
  co_return Result<void, FlvError>{};
}

template <typename Stream>
asio::awaitable<Result<void, FlvError>> request_and_run(Stream& s, const FlvPuller& p, const FlvUrl& u) {
  // The write buffer only refers to this string, so it has to live until async_write has finished.
  const std::string req = build_flv_request(u, p.user_agent);
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{FlvError::io(ec)};
  Run<Stream> run{Conn<Stream>{s, {}, 0}, p, nullptr, {}, {}};
  co_return co_await run.run();
}

}  // namespace

// Splits the URL into what to connect to (host, port, tls) and what to send (host_header, target).
// A fragment isn't copied, as it has no place in a request.
Result<FlvUrl, FlvError> parse_flv_url(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Err{FlvError::invalid_request("Invalid URL: " + u.error().message())};
  const std::string scheme = lower(std::string(u->scheme()));
  if (scheme != "http" && scheme != "https")
    return Err{FlvError::invalid_request("Invalid URL: unsupported scheme " + scheme + ", expected http or https")};
  if (!u->has_authority() || u->encoded_host().empty()) return Err{FlvError::invalid_request("Missing host")};
  FlvUrl out;
  out.tls = scheme == "https";
  out.port = out.tls ? 443 : 80;
  if (u->host_type() == boost::urls::host_type::ipv6) {
    out.host = std::string(u->encoded_host_address());
    out.host_header = "[" + out.host + "]";
  } else {
    out.host = std::string(u->encoded_host());
    out.host_header = out.host;
  }
  if (u->has_port()) {
    // port_number() is 0 for a number that doesn't fit 16 bits, so this catches "0" and "70000" as
    // well as a colon with nothing after it.
    if (u->port().empty() || u->port_number() == 0) return Err{FlvError::invalid_request("Invalid URL: invalid port")};
    out.port = u->port_number();
    // The Host header names the port only when it differs from the scheme's default.
    if (out.port != (out.tls ? 443 : 80)) out.host_header += ":" + std::to_string(out.port);
  }
  out.target = std::string(u->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u->has_query()) out.target += "?" + std::string(u->encoded_query());
  return out;
}

std::string build_flv_request(const FlvUrl& url, const std::string& user_agent) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n",
                     url.target, url.host_header, user_agent);
}

// One pull attempt from start to end; it contains no retry. The socket, the TLS stream and the
// parsed URL live in this coroutine, and the inner calls borrow them.
asio::awaitable<Result<void, FlvError>> flv_pull_loop(const FlvPuller& p) {
  auto parsed = parse_flv_url(p.url);
  if (!parsed) co_return Err{std::move(parsed).error()};
  const FlvUrl u = *parsed;
  if (!p.stream_manager) co_return Err{FlvError::internal("no stream manager")};
  const std::string address = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" +
                              std::to_string(u.port);
  // Query strings often carry keys, so the target is masked before it is logged.
  log.info("FLV Puller: Connecting to {} (path={})", address, ostrivel::sdk::mask_query_secrets(u.target));
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto op = connect_tcp(sock, u.host, u.port);
  auto done = co_await ostrivel::async::with_timeout(std::move(op), p.timeout);
  // An empty done means the time ran out; the next line passes on an error from connecting itself.
  if (!done) co_return Err{FlvError::internal("Connection timeout")};
  if (!*done) co_return std::move(*done);
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (ec) co_return Err{FlvError::io(ec)};
  if (!u.tls) co_return co_await request_and_run(sock, p, u);

  // https: the certificate chain and the host name are verified; nothing goes out in clear.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> tls(std::move(sock), ctx);
  // Sends the host name within the handshake, so a server with several certificates can choose the
  // right one. It must be set before the handshake starts.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
    co_return Err{FlvError::io("TLS setup failed")};
  // Chain checking alone would accept a valid certificate for any other host; this ties it to the
  // name in the URL.
  tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
  auto hs = tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  auto hs_done = co_await ostrivel::async::with_timeout(std::move(hs), p.timeout);
  // The timeout is tested first, because ec tells something about the handshake only when it ran
  // to its end.
  if (!hs_done) co_return Err{FlvError::internal("Connection timeout")};
  if (ec) co_return Err{FlvError::io("TLS handshake failed: " + ec.message())};
  co_return co_await request_and_run(tls, p, u);
}

}  // namespace plugin_flv
