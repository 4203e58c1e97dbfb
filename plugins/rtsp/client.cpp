/*
 * Pulls a remote RTSP stream and publishes it on the server. RtspClient::run moves onto a strand,
 * parses the URL, connects and, for rtsps, finishes the TLS handshake before a PullRun speaks RTSP
 * over the connection. PullRun sends OPTIONS, DESCRIBE, a SETUP per accepted track and PLAY
 * strictly one after another, because each request takes its CSeq, session and authorization from
 * state that the previous reply may have changed. After PLAY, one coroutine hands interleaved
 * frames to RtpIngest while another sends keep-alives. When playback ends, TEARDOWN is tried and
 * the stream is unpublished.
 */
#include "rtsp/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <fmt/core.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "rtp/sdp.hpp"
#include "rtsp/auth.hpp"
#include "rtsp/ingest.hpp"
#include "rtsp/message.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_rtsp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ostrivel::Err;
using ostrivel::Result;
const ostrivel::Logger log{"plugin_rtsp::client"};

// Without media for this long the source is taken as gone.
constexpr auto kReceiveIdle = std::chrono::seconds(30);

// One pull over an already connected stream; the template lets plain TCP and TLS share the code.
// It refers to the stream and the client without owning them, so both must outlive run(). It
// serves a single run, as CSeq, session and authorization are not reset.
template <typename Stream>
struct PullRun {
  Stream& s;
  RtspClient& c;
  RtspUrl url;
  // Shared by the reply reader and the frame reader, so that bytes arriving right behind a reply,
  // such as the first frames after PLAY, are not lost between the two.
  InBuf in;
  uint32_t cseq = 1;
  // Empty until a 401 challenge has been answered; from then on make() authorizes each request up
  // front.
  std::optional<RtspAuth> auth;
  std::optional<std::string> session;
  std::chrono::seconds keepalive{30};
  std::string username, password;
  bool have_credentials = false;

  // The string is held by reference and nothing is sent before the awaitable is awaited, so the
  // caller keeps the bytes alive until then. A temporary within the same co_await expression lives
  // long enough.
  asio::awaitable<Result<void, RtspError>> write(const std::string& bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{RtspError::io(ec)};
    co_return Result<void, RtspError>{};
  }

  // Uses cseq without advancing it: build a request only after the previous one has been sent. The
  // authorization is computed from method and URI, so it cannot be carried over from another
  // request.
  RtspRequest make(const std::string& method, const std::string& uri) {
    RtspRequest r(method, uri, cseq);
    r.with_header("User-Agent", c.config.user_agent);
    if (session) r.with_session(session);
    if (auth) r.with_header("Authorization", auth->authorization(method, uri));
    return r;
  }

  // A server that accepts and never answers must not hold the pull for ever: every reply is
  // awaited for the pull's time-out at most.
  asio::awaitable<Result<RtspResponse, RtspError>> reply_to(const std::string& method) {
    auto op = read_response(s, in);
    auto r = co_await ostrivel::async::with_timeout(std::move(op), c.config.timeout);
    // Two layers of failure: an empty r means that the time-out struck, while a read error travels
    // inside *r and is passed on as it is.
    if (!r)
      co_return Err{RtspError::timeout(fmt::format("no reply to {} from the server within {} ms", method,
                                                   c.config.timeout.count()))};
    co_return std::move(*r);
  }

  // Sends a request and waits for its reply, answering one authentication challenge on the way. If
  // OPTIONS with CSeq 1 gets a 401, it is repeated with CSeq 2 and the next request is built with
  // CSeq 3.
  asio::awaitable<Result<RtspResponse, RtspError>> send(RtspRequest req) {
    auto w = co_await write(req.to_bytes());
    if (!w) co_return Err{std::move(w).error()};
    ++cseq;
    auto resp = co_await reply_to(req.method);
    if (!resp) co_return resp;
    // Only the first challenge is answered here. Once auth is set, or without credentials or a
    // challenge header, a 401 goes back to the caller, which reports it as a failed status.
    if (resp->status_code != 401 || auth || !have_credentials || resp->www_authenticate.empty()) co_return resp;
    auto a = RtspAuth::from_challenges(resp->www_authenticate, username, password);
    if (!a) co_return Err{RtspError::protocol(a.error())};
    if (!*a) co_return resp;
    auth = std::move(**a);
    RtspRequest again(req.method, req.uri, cseq);
    again.with_header("User-Agent", c.config.user_agent);
    again.with_session(req.session);
    // The repeat keeps headers such as Accept or Transport. User-Agent and Authorization are left
    // out of the copy because they are set separately, the latter from the new challenge.
    for (const auto& [k, v] : req.headers)
      if (k != "User-Agent" && k != "Authorization") again.with_header(k, v);
    again.with_header("Authorization", auth->authorization(req.method, req.uri));
    auto w2 = co_await write(again.to_bytes());
    if (!w2) co_return Err{std::move(w2).error()};
    ++cseq;
    auto second = co_await reply_to(req.method);
    if (second && second->status_code == 401) co_return Err{RtspError::authentication_failed()};
    co_return second;
  }

  asio::awaitable<Result<void, RtspError>> run() {
    // Configured credentials win over those in the URL, and the two are never mixed: a configured
    // user name without a password gets an empty one, even if the URL carries a password.
    if (c.config.username) {
      username = *c.config.username;
      password = c.config.password.value_or("");
      have_credentials = true;
    } else if (url.username) {
      username = *url.username;
      password = url.password.value_or("");
      have_credentials = true;
    }
    const std::string& base = url.request_url;
    auto o = co_await send(make("OPTIONS", base));
    if (!o) co_return Err{std::move(o).error()};
    if (o->status_code != 200) co_return Err{RtspError::protocol(fmt::format("OPTIONS failed: {}", o->status_code))};
    log.debug("RTSP Puller: OPTIONS OK");
    auto d = make("DESCRIBE", base);
    d.with_header("Accept", "application/sdp");
    auto dr = co_await send(std::move(d));
    if (!dr) co_return Err{std::move(dr).error()};
    if (dr->status_code != 200) co_return Err{RtspError::protocol(fmt::format("DESCRIBE failed: {}", dr->status_code))};
    if (!dr->body) co_return Err{RtspError::protocol("No SDP in DESCRIBE response")};
    log.debug("RTSP Puller: SDP:\n{}", *dr->body);
    auto sdp = ostrivel::rtp::parse_sdp(*dr->body);
    log.debug("RTSP Puller: Found {} tracks", sdp.media.size());
    std::string content_base = dr->get_header("content-base").value_or(base);
    // Track controls are resolved against this base, so a Content-Base that does not begin with
    // "rtsp" is dropped for the request URL.
    if (content_base.rfind("rtsp", 0) != 0) content_base = base;

    // Publishing waits until the server has delivered a description, so a refused or unreachable
    // source never claims the stream path. From here on, errors must leave through fail() to give
    // the path back.
    auto published = c.stream_manager->publish_as_plugin(c.stream_path, "rtsp");
    if (!published) co_return Err{RtspError::from_media_error(published.error().to_string())};
    ostrivel::sdk::SharedPublisherHandle pub = *published;
    auto fail = [&](RtspError e) -> Result<void, RtspError> {
      // A publish that does not reach playback is given back at once.
      pub.reset();
      c.stream_manager->unpublish(c.stream_path);
      return Err{std::move(e)};
    };
    {
      auto w = pub->write();
      w->set_plugin_name("rtsp");
      w->set_publisher_type("rtsp-pull");
    }
    RtpIngest ingest(pub);
    bool have_video = false, have_audio = false;
    for (std::size_t i = 0; i < sdp.media.size(); ++i) {
      const auto& m = sdp.media[i];
      TrackInfo t;
      t.codec = ostrivel::rtp::track_codec(m);
      t.video = m.media_type == "video";
      if (t.codec.kind == ostrivel::rtp::TrackCodec::Kind::Other || t.codec.kind == ostrivel::rtp::TrackCodec::Kind::Opus) {
        log.warn("RTSP Puller: {} track with codec '{}' is not supported, skipped", m.media_type, m.encoding_name);
        continue;
      }
      // At most one video and one audio track are taken. The flags are set only after add_track
      // succeeds, so when a SETUP is refused, a later track of the same kind still gets its turn.
      if ((t.video && have_video) || (!t.video && have_audio)) continue;
      // Ends the whole pull instead of skipping the track. Coming after the skips above, it does
      // not concern tracks that would not be used anyway.
      if (m.clock_rate == 0) co_return fail(RtspError::protocol(fmt::format("Invalid clock rate 0 in SDP for {} track", m.media_type)));
      t.payload_type = m.payload_type;
      t.clock_rate = m.clock_rate;
      t.channels = m.channels.value_or(1);
      t.fmtp = m.fmtp.value_or("");
      // Each track gets an even channel for RTP and the odd one after it for RTCP. The index
      // counts skipped tracks too: the second media entry asks for 2-3 even if the first was left
      // out.
      const uint8_t ch = static_cast<uint8_t>(2 * i);
      auto setup = make("SETUP", ostrivel::rtp::resolve_control(content_base, m.control));
      setup.with_header("Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", ch, static_cast<uint8_t>(ch + 1)));
      auto sr = co_await send(std::move(setup));
      if (!sr) co_return fail(std::move(sr).error());
      if (sr->status_code != 200) {
        log.warn("RTSP Puller: SETUP failed for {}: {}", m.media_type, sr->status_code);
        continue;
      }
      uint8_t channel = ch;
      // The server may assign other channels than requested, and its answer wins: for
      // "interleaved=4-5", atoi stops at the dash and yields 4.
      if (auto tr = sr->get_header("transport")) {
        if (auto p = tr->find("interleaved="); p != std::string::npos) channel = static_cast<uint8_t>(std::atoi(tr->c_str() + p + 12));
      }
      // Only the first session ID is kept, and later SETUPs carry it so that all tracks join one
      // session. "12345;timeout=60" gives the ID "12345" and a keep-alive every 30 seconds. A
      // time-out of 2 or less, or one that is not a number, leaves the default.
      if (!session) {
        if (auto sh = sr->get_header("session")) {
          session = sh->substr(0, sh->find(';'));
          if (auto tp = sh->find("timeout="); tp != std::string::npos) {
            int secs = std::atoi(sh->c_str() + tp + 8);
            if (secs > 2) keepalive = std::chrono::seconds(secs / 2);
          }
        }
      }
      auto added = ingest.add_track(t, channel);
      if (!added) co_return fail(std::move(added).error());
      (t.video ? have_video : have_audio) = true;
      log.debug("RTSP Puller: SETUP {} track OK (channel={})", m.media_type, channel);
    }
    // Also the way out when no track was usable or each SETUP was refused, since no session was
    // then stored.
    if (!session) co_return fail(RtspError::protocol("No session ID from server"));
    // Comes after the last add_track and before PLAY, so the tracks are known before media is
    // requested.
    ingest.configure();
    auto play = make("PLAY", base);
    play.with_header("Range", "npt=0.000-");
    auto pr = co_await send(std::move(play));
    if (!pr) co_return fail(std::move(pr).error());
    if (pr->status_code != 200) co_return fail(RtspError::protocol(fmt::format("PLAY failed: {}", pr->status_code)));
    log.info("RTSP Puller: Playing stream '{}'", c.stream_path);

    // Returns nothing: a closed connection, a read error, silence or a cancel all count as the end
    // of playback, and run() then reports success.
    co_await receive(ingest);
    // The end of playback: TEARDOWN is best effort, the stream is given back in any case.
    {
      // The bytes outlive the lazy write: it runs only when with_timeout awaits it.
      const std::string td = make("TEARDOWN", base).to_bytes();
      auto op = write(td);
      (void)co_await ostrivel::async::with_timeout(std::move(op), std::chrono::seconds(1));
    }
    pub.reset();
    c.stream_manager->unpublish(c.stream_path);
    co_return Result<void, RtspError>{};
  }

  // Runs reader, keeper and the cancel wait side by side until one of them ends. The reader is the
  // only one to read from the stream and the keeper the only one to write, so neither operation
  // overlaps with its own kind.
  asio::awaitable<void> receive(RtpIngest& ingest) {
    using namespace asio::experimental::awaitable_operators;
    // Starting from now gives the source the full idle time to send its first frame.
    auto last_data = std::chrono::steady_clock::now();
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        if (in.size() == 0) {
          auto f = co_await fill(s, in);
          if (!f) {
            if (c.cancel.is_cancelled()) log.info("RTSP Puller: Cancelled");
            else log.error("RTSP Puller: Read error: {}", f.error().to_string());
            co_return;
          }
          if (*f == 0) {
            log.info("RTSP Puller: Connection closed");
            co_return;
          }
          continue;
        }
        const uint8_t first = in.data()[0];
        if (first == '$') {
          auto ok = co_await fill_exact(s, in, 4);
          if (!ok || !*ok) {
            log.info("RTSP Puller: Connection closed");
            co_return;
          }
          const uint8_t channel = in.data()[1];
          // The length is big-endian and excludes the 4 header bytes: 0x05 0xDC means 1500 bytes
          // of payload, so 1504 must be in the buffer.
          const std::size_t len = (std::size_t{in.data()[2]} << 8) | in.data()[3];
          auto body = co_await fill_exact(s, in, 4 + len);
          if (!body || !*body) {
            log.error("RTSP Puller: Read RTP error: {}", body ? std::string("unexpected end of file") : body.error().to_string());
            co_return;
          }
          // Any complete interleaved frame counts as a sign of life, RTCP and empty ones included;
          // replies to keep-alives do not.
          last_data = std::chrono::steady_clock::now();
          // Odd channels carry RTCP and are not ingested. The payload is copied because the buffer
          // space is given up on the next line.
          if (len > 0 && channel % 2 == 0) ingest.on_frame(channel, ostrivel::codec::Bytes::copy_from(in.data() + 4, len));
          in.consume(4 + len);
          continue;
        }
        if (first == 'R') {
          // A response (to a keep-alive) or a request of the server: read and let go.
          auto m = co_await read_message(s, in);
          if (!m || m->status != RawMessage::Status::Message) co_return;
          continue;
        }
        // Out of step: on to the next frame start.
        std::size_t i = 0;
        while (i < in.size() && in.data()[i] != '$' && in.data()[i] != 'R') ++i;
        // The first byte was neither marker, so at least one byte goes and the loop cannot stall.
        // If no marker is found, the buffer is emptied and the next round reads more.
        in.consume(i);
      }
    };
    // Wakes once a second to check for silence and for a due keep-alive, so either is noticed up
    // to about a second late.
    auto keeper = [&]() -> asio::awaitable<void> {
      auto next = std::chrono::steady_clock::now() + keepalive;
      for (;;) {
        co_await ostrivel::async::sleep_for(std::chrono::seconds(1));
        const auto now = std::chrono::steady_clock::now();
        if (now - last_data > kReceiveIdle) {
          log.warn("RTSP Puller: no media for {} seconds, ending", kReceiveIdle.count());
          co_return;
        }
        if (now >= next) {
          next = now + keepalive;
          // Written directly and not through send(), which would wait for the reply and compete
          // with the reader for the incoming bytes. The reader picks the reply up and drops it.
          auto w = co_await write(make("OPTIONS", url.request_url).to_bytes());
          ++cseq;
          if (!w) co_return;
        }
      }
    };
    // Catches a stop that came during the handshake, when there may have been no pending socket
    // operation to abort.
    if (c.cancel.is_cancelled()) {
      log.info("RTSP Puller: Cancelled");
      co_return;
    }
    auto cancelled = c.cancel.cancelled();
    // The first of the three to finish cancels the others. The lambdas capture locals by
    // reference, which holds because this frame stays suspended until the race is over.
    co_await (reader() || keeper() || std::move(cancelled));
  }
};

}  // namespace

// Splits a URL into the parts needed for connecting and for requests. User name and password are
// percent-decoded, while path and query stay encoded as they go back on the wire.
Result<RtspUrl, RtspError> parse_rtsp_url(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Err{RtspError::protocol("Invalid URL: " + u.error().message())};
  RtspUrl out;
  std::string scheme = ostrivel::base::to_lower(u->scheme());
  if (scheme != "rtsp" && scheme != "rtsps") {
    return Err{RtspError::protocol("Invalid scheme: " + scheme + ", expected rtsp or rtsps")};
  }
  out.tls = scheme == "rtsps";
  if (!u->has_authority() || u->encoded_host().empty()) return Err{RtspError::protocol("Missing host")};
  // IPv6 addresses keep their brackets here because request_url needs them; run_on_strand strips
  // them for the resolver and TLS.
  if (u->host_type() == boost::urls::host_type::ipv6) out.host = "[" + std::string(u->encoded_host_address()) + "]";
  else out.host = std::string(u->encoded_host());
  if (u->has_port()) out.port = u->port_number();
  out.path = std::string(u->encoded_path());
  if (u->has_userinfo()) {
    out.username = ostrivel::base::percent_decode(u->encoded_user());
    if (u->has_password()) out.password = ostrivel::base::percent_decode(u->encoded_password());
  }
  // Leaves out user name and password, so they do not appear in request lines, and names a port
  // only if the URL did.
  out.request_url = scheme + "://" + out.host + (u->has_port() ? ":" + std::to_string(out.port) : "") +
                    std::string(u->encoded_path()) + (u->has_query() ? "?" + std::string(u->encoded_query()) : "");
  return out;
}

asio::awaitable<Result<void, RtspError>> RtspClient::run() {
  // The receive loop races several waits, which must not complete on two threads at once.
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(), asio::use_awaitable);
}

asio::awaitable<Result<void, RtspError>> RtspClient::run_on_strand() {
  auto parsed = parse_rtsp_url(config.url);
  if (!parsed) co_return Err{std::move(parsed).error()};
  RtspUrl u = *parsed;
  log.info("RTSP Puller: Connecting to {} (path={})", u.address(), u.path);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  std::string host = u.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto connect = [](tcp::socket& s, std::string host, uint16_t port) -> asio::awaitable<Result<void, RtspError>> {
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver r(executor);
    boost::system::error_code ec;
    auto eps = co_await r.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{RtspError::io(ec)};
    co_await asio::async_connect(s, eps, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{RtspError::io(ec)};
    co_return Result<void, RtspError>{};
  };
  auto op = connect(sock, host, u.port);
  auto done = co_await ostrivel::async::with_timeout(std::move(op), config.timeout);
  // An empty outer result is the time-out; the inner one carries a resolver or connect error. The
  // one time-out spans both steps.
  if (!done) co_return Err{RtspError::timeout()};
  if (!*done) co_return std::move(*done);
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (ec) co_return Err{RtspError::io(ec)};
  // A stop while connecting or talking ends the connection; the run then ends at its next read.
  auto target = std::make_shared<tcp::socket*>(&sock);
  std::weak_ptr<tcp::socket*> weak = target;
  // The cancel may come from another thread, so the socket is touched only in a handler posted to
  // the strand. If the run has ended by then, the weak pointer no longer locks and nothing
  // happens.
  auto reg = cancel.on_cancel([ex, weak] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) {
        boost::system::error_code e;
        (*t)->cancel(e);
      }
    });
  });
  if (!u.tls) {
    PullRun<tcp::socket> run{sock, *this, u};
    auto r = co_await run.run();
    co_return r;
  }
  // rtsps: TLS with the certificate and the host name verified; credentials never go out
  // before that succeeds.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> tls(std::move(sock), ctx);
  *target = &tls.next_layer();
  // The server name and the verification callback must be in place before the handshake starts.
  // Both use the host without IPv6 brackets.
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  auto hs = tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  auto hs_done = co_await ostrivel::async::with_timeout(std::move(hs), config.timeout);
  if (!hs_done) co_return Err{RtspError::io_text("TLS handshake failed: timed out")};
  if (ec) co_return Err{RtspError::io_text("TLS handshake failed: " + ec.message())};
  PullRun<asio::ssl::stream<tcp::socket>> run{tls, *this, u};
  co_return co_await run.run();
}

}  // namespace plugin_rtsp
