/*
 * Pulls a stream from an RTMP server and republishes it through the stream manager.
 * RtmpClient::pull() parses the URL, connects, adds TLS for rtmps, and hands the connection to
 * PullRun. Its run() performs the handshake, sends the connect command and then handles one
 * message at a time. Replies from the server move play_state forward through createStream and
 * play, and audio and video are passed to the publisher once play has been requested. Reading and
 * writing happen in one coroutine, with outgoing messages gathered in out until flush() sends
 * them.
 */
#include "rtmp/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cmath>
#include <map>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "rtmp/amf.hpp"
#include "rtmp/io.hpp"
#include "rtmp/media.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "codec/sps.hpp"

namespace plugin_rtmp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::VideoCodec;
const ostrivel::Logger log{"plugin_rtmp::client"};

// Does not check the length: the callers in handle() make sure of four bytes first.
uint32_t be32(const Bytes& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

RtmpMessage command(const RtmpCommand& c, uint32_t msid) {
  RtmpMessage m;
  auto e = c.encode();
  if (e) m.payload = std::move(*e);
  m.message_stream_id = msid;
  m.message_type = MessageTypeId::CommandAmf0;
  return m;
}

enum class Flow { Continue, Stop };

// State of one pull over an established connection, a template so that plain TCP and TLS share the
// code. s and c are references, so both must outlive run().
template <typename Stream>
struct PullRun {
  Stream& s;
  RtmpClient& c;
  RtmpUrl url;
  InputBuffer in;
  ChunkReader reader;
  ChunkWriter writer;
  std::vector<uint8_t> out;
  ostrivel::sdk::SharedPublisherHandle publisher;
  // 0 waits for the reply to connect, 1 for the reply to createStream, 2 means play has been sent,
  // and 3 that media or the start status has arrived.
  uint8_t play_state = 0;
  uint32_t stream_id = 0;
  uint32_t transaction = 2;
  // read_message() gets a pointer to this counter, and acked is its value at the last
  // acknowledgement. While window is 0, no acknowledgement is sent.
  uint64_t received = 0;
  uint64_t acked = 0;
  uint32_t window = 0;

  // Empties out even when the write fails, so nothing is sent twice. The write uses the memory of
  // out directly, which must therefore stay unchanged until it has finished.
  asio::awaitable<Result<void, RtmpError>> flush() {
    if (out.empty()) co_return Result<void, RtmpError>{};
    auto r = co_await write_all(s, out.data(), out.size());
    out.clear();
    co_return r;
  }

  Result<void, RtmpError> on_audio(const RtmpMessage& m) { return publish_audio_message(publisher, m.payload, m.timestamp); }

  Result<void, RtmpError> on_video(const RtmpMessage& m) { return publish_video_message(publisher, m.payload, m.timestamp); }

  asio::awaitable<Result<Flow, RtmpError>> on_command(std::span<const uint8_t> body) {
    auto cmd = RtmpCommand::parse(body);
    if (!cmd) co_return Err{std::move(cmd).error()};
    // What a _result answers follows from play_state: the first belongs to connect and triggers
    // createStream, the second belongs to createStream and triggers play. Later ones are ignored.
    if (cmd->name == "_result") {
      if (play_state == 0) {
        transaction = 3;
        out.clear();
        encode_rtmp_message(writer, out, command(RtmpCommand::create_stream(3), 0), kCsidCommand);
        auto f = co_await flush();
        if (!f) co_return Err{std::move(f).error()};
        play_state = 1;
      } else if (play_state == 1) {
        if (!cmd->arguments.empty() && cmd->arguments[0].number()) {
          double v = *cmd->arguments[0].number();
          // Clamped before the cast, because converting a double outside the range of uint32_t is
          // undefined. NaN and -1 give 0, and 5000000000 gives 4294967295.
          if (std::isnan(v) || v < 0) stream_id = 0;
          else if (v > 4294967295.0) stream_id = 4294967295u;
          else stream_id = static_cast<uint32_t>(v);
        }
        transaction = 4;
        encode_rtmp_message(writer, out, command(RtmpCommand::play(4, url.stream), stream_id), kCsidCommand);
        auto f = co_await flush();
        if (!f) co_return Err{std::move(f).error()};
        play_state = 2;
      }
      co_return Flow::Continue;
    }
    // A status without a code, or with one not named here, changes nothing. Flow::Stop travels
    // through handle() to run(), which then leaves its loop.
    if (cmd->name == "onStatus" && cmd->status_info) {
      auto code = RtmpCommand::status_code(*cmd->status_info);
      if (!code) co_return Flow::Continue;
      if (*code == "NetStream.Play.Start") {
        log.info("RTMP Puller: Playing stream '{}'", url.stream);
        play_state = 3;
      } else if (*code == "NetStream.Play.Stop" || *code == "NetStream.Play.Complete") {
        co_return Flow::Stop;
      }
    }
    co_return Flow::Continue;
  }

  // An error returned from here ends the pull. Message types without a case are skipped.
  asio::awaitable<Result<Flow, RtmpError>> handle(const RtmpMessage& m) {
    const Bytes& p = m.payload;
    switch (m.message_type.type_id()) {
      case static_cast<uint8_t>(MessageTypeId::SetChunkSize): {
        if (p.size() < 4) co_return Err{RtmpError::invalid_message("Chunk size too short")};
        // run() handles each message before it reads the next, so the new size applies from the
        // very next chunk, as the protocol demands.
        auto r = reader.set_chunk_size(be32(p));
        if (!r) co_return Err{std::move(r).error()};
        co_return Flow::Continue;
      }
      case static_cast<uint8_t>(MessageTypeId::WindowAckSize):
        if (p.size() < 4) co_return Err{RtmpError::invalid_message("Window ack size too short")};
        window = be32(p);
        // Answers with the same window. The message is only encoded here; run() flushes it after
        // handle() returns.
        encode_rtmp_message(writer, out, window_ack_size_message(window), kCsidControl);
        co_return Flow::Continue;
      case static_cast<uint8_t>(MessageTypeId::Audio):
        // Media that arrives before play was requested is dropped. From state 2 on, the first
        // media message counts as the start of playback, even without a status message.
        if (play_state < 2) co_return Flow::Continue;
        play_state = 3;
        if (auto r = on_audio(m); !r) co_return Err{std::move(r).error()};
        co_return Flow::Continue;
      case static_cast<uint8_t>(MessageTypeId::Video):
        if (play_state < 2) co_return Flow::Continue;
        play_state = 3;
        if (auto r = on_video(m); !r) co_return Err{std::move(r).error()};
        co_return Flow::Continue;
      case static_cast<uint8_t>(MessageTypeId::CommandAmf0): {
        auto r = co_await on_command(p.span());
        co_return r;
      }
      case static_cast<uint8_t>(MessageTypeId::CommandAmf3): {
        // The first byte is skipped and the rest goes through the same parser as an AMF0 command.
        // The check is needed because subspan(1) on an empty span is undefined.
        if (p.empty()) co_return Err{RtmpError::amf("Unexpected end of data")};
        auto r = co_await on_command(p.span().subspan(1));
        co_return r;
      }
      default:
        co_return Flow::Continue;
    }
  }

  // Failures up to and including publish() are returned to the caller. Once the loop has begun,
  // errors and cancellation are logged and end it, and the result is a success.
  asio::awaitable<Result<void, RtmpError>> run() {
    // Handshake and connect phase are bounded by the client's time-out.
    auto hs_op = client_handshake(s, in);
    // The outer result tells whether the time-out struck, the inner one how the handshake itself
    // ended.
    auto hs = co_await ostrivel::async::with_timeout(std::move(hs_op), c.timeout);
    if (!hs) co_return Err{RtmpError::timeout("handshake")};
    if (!*hs) co_return std::move(*hs);
    log.debug("RTMP Puller: Handshake complete");
    // Encoded before the writer is switched: the peer applies the new size only after it has read
    // this message, which must still go out in chunks of the old size.
    encode_rtmp_message(writer, out, set_chunk_size_message(c.chunk_size), kCsidControl);
    writer.set_chunk_size(c.chunk_size == 0 ? 1 : c.chunk_size);
    RtmpCommand connect;
    connect.name = "connect";
    connect.transaction_id = 1;
    AmfObject o;
    o.set("app", url.app);
    o.set("flashVer", "FMLE/3.0 (compatible; Ostrivel)");
    o.set("tcUrl", c.url);
    o.set("fpad", false);
    o.set("capabilities", 239.0);
    o.set("audioCodecs", 3575.0);
    o.set("videoCodecs", 252.0);
    o.set("videoFunction", 1.0);
    o.set("objectEncoding", 0.0);
    connect.command_object = AmfValue(o);
    encode_rtmp_message(writer, out, command(connect, 0), kCsidCommand);
    auto f = co_await flush();
    if (!f) co_return f;

    // From here on the path is published, so the loop is left only by break, never by co_return;
    // otherwise unpublish() below would be skipped.
    auto pub = c.stream_manager->publish(c.stream_path);
    if (!pub) co_return Err{RtmpError::from_media_error(pub.error().to_string())};
    publisher = *pub;
    {
      // The block limits the lifetime of w, which ends before the loop suspends the coroutine
      // again.
      auto w = publisher->write();
      w->set_plugin_name("rtmp");
      w->set_publisher_type("rtmp-pull");
      w->add_video_track();
      w->add_audio_track();
    }
    for (;;) {
      auto read_op = read_message(s, in, reader, &received);
      // Index 0 means that the cancellation won. The flag is tested as well, for a cancellation
      // that comes when a message is just ready.
      auto r = co_await ostrivel::async::first_of(c.cancel.cancelled(), std::move(read_op));
      if (r.index() == 0 || c.cancel.is_cancelled()) {
        log.info("RTMP Puller: Cancelled");
        break;
      }
      auto& m = std::get<1>(r);
      if (!m) {
        log.error("RTMP Puller: Read error: {}", m.error().to_string());
        break;
      }
      auto h = co_await handle(*m);
      if (!h) {
        log.error("RTMP Puller: Error: {}", h.error().to_string());
        break;
      }
      if (*h == Flow::Stop) break;
      // Acknowledge per the window the server announced.
      if (window > 0 && received - acked >= window) {
        // With a window of 1000 and acked at 0, nothing is sent at 999 bytes; at 1200 the message
        // reports 1200, and the next one is due from 2200 on. The reported count is cut to 32 bits
        // and wraps past 4 GiB, while received goes on counting.
        acked = received;
        encode_rtmp_message(writer, out, acknowledgement_message(static_cast<uint32_t>(received)), kCsidControl);
      }
      // One write carries both the replies from handle() and the acknowledgement.
      if (!out.empty()) {
        auto fl = co_await flush();
        if (!fl) {
          log.error("RTMP Puller: Error: {}", fl.error().to_string());
          break;
        }
      }
    }
    c.stream_manager->unpublish(c.stream_path);
    publisher.reset();
    co_return Result<void, RtmpError>{};
  }
};

// These settings only tune speed, so their errors are ignored and the connection goes on without
// them. TCP_QUICKACK asks the kernel to acknowledge incoming data without delay.
void tune_client_socket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::send_buffer_size(262144), ec);
  int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

}  // namespace

// The first path segment is the app and everything after it the stream: /live/a/b gives "live" and
// "a/b", /live gives "live" and "stream", and an empty path gives "live" and "stream". Percent
// escapes are kept as written. Without a port in the URL, the default of RtmpUrl stays.
Result<RtmpUrl, RtmpError> parse_rtmp_url(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Err{RtmpError::protocol("Invalid URL: " + u.error().message())};
  RtmpUrl out;
  std::string scheme = u->scheme();
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "rtmp" && scheme != "rtmps") {
    return Err{RtmpError::protocol("Invalid scheme: " + scheme + ", expected rtmp or rtmps")};
  }
  out.tls = scheme == "rtmps";
  if (!u->has_authority() || u->encoded_host().empty()) return Err{RtmpError::protocol("Missing host")};
  out.host = std::string(u->encoded_host_and_port().substr(0, u->encoded_host().size()));
  // An IPv6 host keeps its brackets, as in [::1], which separates it from a port; pull() takes
  // them off before resolving.
  if (u->host_type() == boost::urls::host_type::ipv6) out.host = "[" + std::string(u->encoded_host_address()) + "]";
  else out.host = std::string(u->encoded_host());
  if (u->has_port()) out.port = u->port_number();
  std::string path(u->encoded_path());
  // Leading slashes are skipped however many there are, so //live/x is read like /live/x.
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  std::string rest = path.substr(i);
  if (rest.empty()) {
    out.app = "live";
    out.stream = "stream";
  } else if (auto slash = rest.find('/'); slash == std::string::npos) {
    out.app = rest;
    out.stream = "stream";
  } else {
    out.app = rest.substr(0, slash);
    out.stream = rest.substr(slash + 1);
  }
  return out;
}

// The time-out applies to each phase anew: resolving and connecting together, then the TLS
// handshake if there is one, then the RTMP handshake in run().
asio::awaitable<Result<void, RtmpError>> RtmpClient::pull() {
  auto parsed = parse_rtmp_url(url);
  if (!parsed) co_return Err{std::move(parsed).error()};
  RtmpUrl u = *parsed;
  log.info("RTMP Puller: Connecting to {} (app={}, stream={})", u.address(), u.app, u.stream);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  std::string host = u.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // The lambda captures nothing and takes host by value, so its coroutine frame owns what it
  // needs. The socket is a reference to sock, which outlives the awaited operation.
  auto connect = [](tcp::socket& s, std::string host, uint16_t port) -> asio::awaitable<Result<void, RtmpError>> {
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver r(executor);
    boost::system::error_code ec;
    auto eps = co_await r.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{RtmpError::io(ec)};
    if (eps.empty()) co_return Err{RtmpError::io(std::make_error_code(std::errc::invalid_argument),
                                                 "could not resolve to any address")};
    // Tries the resolved endpoints in turn until one accepts; ec is set only if none did.
    co_await asio::async_connect(s, eps, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{RtmpError::io(ec)};
    co_return Result<void, RtmpError>{};
  };
  auto op = connect(sock, host, u.port);
  auto done = co_await ostrivel::async::with_timeout(std::move(op), timeout);
  if (!done) co_return Err{RtmpError::connection_timeout()};
  if (!*done) co_return std::move(*done);
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (ec) co_return Err{RtmpError::io(ec)};
  tune_client_socket(sock);
  if (!u.tls) {
    // run lives in this coroutine's frame together with the socket. Awaiting it here, instead of
    // returning the awaitable, keeps both alive until the pull ends.
    PullRun<tcp::socket> run{sock, *this, u};
    co_return co_await run.run();
  }
  // rtmps: TLS with certificate and host name verification.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> tls(std::move(sock), ctx);
  // Sent in the handshake so that a server with several names can choose its certificate, and
  // therefore set before the handshake starts.
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  auto hs = tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  auto hs_done = co_await ostrivel::async::with_timeout(std::move(hs), timeout);
  // The handshake reports its own failure through ec, so hs_done tells only whether the time ran
  // out and has to be checked first.
  if (!hs_done) co_return Err{RtmpError::connection_timeout()};
  if (ec) co_return Err{RtmpError::io(ec, "TLS handshake failed: " + ec.message())};
  PullRun<asio::ssl::stream<tcp::socket>> run{tls, *this, u};
  co_return co_await run.run();
}

}  // namespace plugin_rtmp
