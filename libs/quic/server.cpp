/*
 * Runs QUIC connections over one UDP socket: a receive loop passes a datagram to the connection
 * its destination id names, or treats it as a new attempt for admission to judge. ngtcp2 holds the
 * protocol state and calls back into the connection object; after a packet or timer event the code
 * sends what the library has ready and re-arms one timer. Errors, closes and time-outs all end in
 * finish, which releases counts, ids and references. Waiting coroutines sleep on wakers and
 * re-check plain fields without locks, so everything must run on the endpoint's serial executor.
 */
#include "quic/server.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "quic/crypto_guard.hpp"
#include "quic/datagram.hpp"
#include "quic/error_text.hpp"
#include "quic/tls_impl.hpp"

namespace ostrivel::quic {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Length of the ids this side issues. A short header does not state the length of its destination
// id, so on_datagram has to parse with the same value that create uses; otherwise lookups in
// by_cid would miss.
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxPacket = 1452;
// A client answers a Retry within a round trip; a token older than this is refused.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Monotonic nanoseconds, the unit ngtcp2 works in. The deadlines and token ages here use this one
// clock, so they can be compared directly and a change of the wall clock does not move them.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void random_bytes(std::uint8_t* out, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

// Ids are binary and may contain zero bytes, so the length is passed along instead of relying on a
// terminator.
std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// A wake-up for the one coroutine that waits on a connection or on the accept queue.
struct Waker {
  explicit Waker(const asio::any_io_executor& ex) : timer(ex) {}
  asio::awaitable<void> wait() {
    // The timer never fires by itself; wake cancels it, and the resulting error goes into ec
    // instead of being thrown. A wake with nobody waiting is not remembered, so callers test their
    // condition before waiting and again afterwards. Setting the expiry also cancels an earlier
    // wait, which is why there can be one waiter only.
    timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void wake() { timer.cancel(); }
  asio::steady_timer timer;
};

udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  udp::endpoint ep;
  // The copy is capped at what the endpoint can store, and resize then records how many bytes of
  // the address are valid.
  const std::size_t n = std::min<std::size_t>(a.addrlen, ep.capacity());
  std::memcpy(ep.data(), a.addr, n);
  ep.resize(n);
  return ep;
}

}  // namespace

namespace detail {

struct Endpoint : std::enable_shared_from_this<Endpoint> {
  Endpoint(const asio::any_io_executor& ex, std::shared_ptr<ServerTls> t, TransportSettings s)
      : executor(ex), socket(ex), tls(std::move(t)), settings(s), admission(s.admission), accept_waker(ex) {
    random_bytes(retry_secret.data(), retry_secret.size());
  }

  asio::any_io_executor executor;
  udp::socket socket;
  udp::endpoint local;
  std::shared_ptr<ServerTls> tls;
  TransportSettings settings;
  HandshakeAdmission admission;
  // Keys the Retry tokens of this endpoint; a token outlives neither the process nor the endpoint.
  std::array<std::uint8_t, 32> retry_secret{};
  std::uint64_t retries_sent = 0;
  std::uint64_t dropped_initials = 0;
  std::uint64_t refused = 0;
  std::size_t objects = 0;  // connection objects not yet destroyed
  // One connection can appear under several keys: the ids it issued and the id the client first
  // sent to. A connection holds its endpoint strongly and this map holds the connection, so finish
  // has to clear the entries here and in live to break the cycle.
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  std::set<std::shared_ptr<Conn>> live;
  // Attempts waiting for accept. One that has already ended may still be here; its handle then
  // reports the error.
  std::deque<std::shared_ptr<Conn>> incoming;
  Waker accept_waker;
  // Cleared when the Server is dropped or the receive loop ends. Packets for existing connections
  // are still delivered while the socket is open.
  bool accepting = true;
  bool shut = false;  // the token fired: no new connections, the live ones are closed
  async::CancellationToken::Registration on_shutdown;

  asio::awaitable<void> receive_loop();
  void on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from);
  void on_new_attempt(const std::uint8_t* data, std::size_t n, const udp::endpoint& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void send(const std::uint8_t* data, std::size_t n, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(data, n), to, 0, ec);  // a lost datagram is QUIC's to recover
  }
  void shutdown();
  void forget(const std::shared_ptr<Conn>& c);
  // A pending handshake completed or ended.
  void settled(const asio::ip::address& from) { admission.settled(from); }
  // Closes the socket once nobody can use it any more.
  void maybe_close() {
    // Runs from the Server's destructor and from forget, the places where the last user can go
    // away. Closing the socket aborts the pending receive, which lets receive_loop return and drop
    // its reference to the endpoint.
    if (!accepting && live.empty() && socket.is_open()) {
      boost::system::error_code ec;
      socket.close(ec);
    }
  }
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Endpoint> e) : ep(std::move(e)), expiry(ep->executor), waker(ep->executor) { ++ep->objects; }
  ~Conn() {
    // Does nothing if finish has already given the place back. Below, conn and session can each be
    // null when create stopped early, and conn goes first because it keeps the session as its TLS
    // handle.
    leave();
    --ep->objects;
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  std::shared_ptr<Endpoint> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // The GnuTLS session keeps a pointer to this member, so the object must stay at one address for
  // the life of the session.
  ngtcp2_crypto_conn_ref ref{};
  CryptoGuard crypto_guard{CryptoGuard::Side::Server};
  asio::steady_timer expiry;
  Waker waker;
  bool handshake_done = false;
  bool stateless_reset = false;
  bool counted = false;  // holds a place among the endpoint's pending handshakes
  bool open_counted = false;  // holds a place among the endpoint's connections
  bool peer_stream = false;   // the peer has opened a stream
  // UINT64_MAX means no deadline. It sorts after any real time, so arm_timer can take a plain
  // minimum.
  ngtcp2_tstamp handshake_deadline = UINT64_MAX;
  ngtcp2_tstamp first_stream_deadline = UINT64_MAX;
  // Set once, by finish. The entry points test it first, so late packets, timer handlers and
  // repeated closes have no effect.
  std::optional<ConnectionError> ended;
  std::deque<PeerStream> pending;
  std::set<std::string> cids;
  sockaddr_storage local_addr{}, remote_addr{};
  // The address of the first packet, not updated if the peer moves. settle and leave must name the
  // same address that was counted at the start, or the per-address counts would drift.
  udp::endpoint remote;

  static Conn* of(void* user) { return static_cast<Conn*>(user); }

  void register_cid(std::string key) {
    // The key is stored on both sides, so packets find the connection and finish knows what to
    // erase. It is copied here before the next line moves it. shared_from_this needs an existing
    // shared owner, so this cannot run from the constructor.
    cids.insert(key);
    ep->by_cid[std::move(key)] = shared_from_this();
  }

  // Gives back its place among the pending handshakes (once).
  void settle() {
    if (!counted) return;
    counted = false;
    ep->settled(remote.address());
  }

  // Gives back its place among the connections (once).
  void leave() {
    if (!open_counted) return;
    open_counted = false;
    ep->admission.closed(remote.address());
  }

  // The connection is over: nothing more is sent, its ids are forgotten, its waiter wakes.
  void finish(ConnectionError e) {
    if (ended) return;
    ended = std::move(e);
    // A no-op if the handshake completed earlier. The next call frees the connection's place at
    // once, even while an application handle keeps the object, so the caps count open connections
    // and not objects.
    settle();
    leave();
    expiry.cancel();
    for (const auto& k : cids) ep->by_cid.erase(k);
    cids.clear();
    pending.clear();
    waker.wake();
    // Erasing the entry in live may drop the last shared reference; this local one keeps the
    // object valid until forget has returned.
    auto self = shared_from_this();
    ep->forget(self);
  }

  void write_close(const ngtcp2_connection_close_error& ccerr) {
    // A closing connection has already sent its close and a draining one must stay silent, so
    // neither gets another packet.
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::array<std::uint8_t, kMaxPacket> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) ep->send(buf.data(), static_cast<std::size_t>(n), to_endpoint(ps.path.remote));
  }

  // Ends the connection for a library error `rv` found here.
  void fail(int rv) {
    if (ended) return;
    // These time-outs end without a close packet, unlike the errors further down that go through
    // write_close.
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
      return finish({ConnectionError::Kind::TimedOut, "timed out"});
    if (rv == NGTCP2_ERR_DRAINING) return peer_closed();
    if (rv == NGTCP2_ERR_DROP_CONN)
      return finish({ConnectionError::Kind::TransportError, transport_error_text(NGTCP2_PROTOCOL_VIOLATION, 0, "")});
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // The guard's alert 10 becomes transport code 0x10a here, and the text then reads: the
    // cryptographic handshake failed: error 10.
    if (rv == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    // This has to come before finish, which may close the socket when this was the last connection
    // of a dropped Server.
    write_close(ccerr);
    auto kind = rv == NGTCP2_ERR_VERSION_NEGOTIATION ? ConnectionError::Kind::VersionMismatch
                                                     : ConnectionError::Kind::TransportError;
    finish({kind, kind == ConnectionError::Kind::VersionMismatch ? "peer doesn't implement any supported version"
                                                                  : transport_error_text(ccerr.error_code, 0, "")});
  }

  void peer_closed() {
    // The callback sets this flag while the packet is being read. A stateless reset carries no
    // error code or reason, so it is told apart before the close error is examined.
    if (stateless_reset) return finish({ConnectionError::Kind::Reset, "reset by peer"});
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    std::string reason(reinterpret_cast<const char*>(cc.reason ? cc.reason : reinterpret_cast<const std::uint8_t*>("")),
                       cc.reasonlen);
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      // Reason bye with code 3 gives: closed by peer: bye (code 3). Without a reason the text is:
      // closed by peer: 3.
      finish({ConnectionError::Kind::ApplicationClosed,
              reason.empty() ? fmt::format("closed by peer: {}", cc.error_code)
                             : fmt::format("closed by peer: {} (code {})", reason, cc.error_code)});
      return;
    }
    finish({ConnectionError::Kind::ConnectionClosed,
            "aborted by peer: " + transport_error_text(cc.error_code, 0, reason)});
  }

  void close_locally(std::uint64_t app_code) {
    // Handles, the Server's destructor and shutdown can all reach the same connection; the first
    // one closes it and the rest return here.
    if (ended) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, app_code, nullptr, 0);
    write_close(ccerr);
    finish({ConnectionError::Kind::LocallyClosed, "closed"});
  }

  // The peer opened no stream in time: closed as idle, whatever PINGs kept the transport awake.
  void close_idle() {
    if (ended) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // The peer's transport is still alive, so it is told with NO_ERROR instead of being left to
    // time out. The application sees the same TimedOut result as for an ordinary idle time-out.
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_NO_ERROR, nullptr, 0);
    write_close(ccerr);
    finish({ConnectionError::Kind::TimedOut, "timed out"});
  }

  void on_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
    if (ended) return;
    sockaddr_storage ra{};
    // The path names the address this datagram came from, not the stored one, so ngtcp2 can notice
    // that the peer has moved.
    std::memcpy(&ra, from.data(), from.size());
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_addr), static_cast<ngtcp2_socklen>(ep->local.size())},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&ra), static_cast<ngtcp2_socklen>(from.size())},
                     nullptr};
    ngtcp2_pkt_info pi{};
    // The callbacks below run inside this call, so the handshake flag, the stream queue and the id
    // set may all have changed when it returns. The flush afterwards sends the acknowledgements
    // and replies that the packet gave rise to.
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, now_ts());
    if (rv != 0) return fail(rv);
    flush();
  }

  void flush() {
    if (ended) return;
    std::array<std::uint8_t, kMaxPacket> buf;
    for (;;) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), now_ts());
      if (n < 0) return fail(static_cast<int>(n));
      // Zero means there is nothing that may be sent now, either because no data is waiting or
      // because congestion control holds it back.
      if (n == 0) break;
      // The destination comes from the path ngtcp2 filled in, since a packet that probes a new
      // path may go to another address than the rest.
      ep->send(buf.data(), static_cast<std::size_t>(n), to_endpoint(ps.path.remote));
    }
    arm_timer();
  }

  void arm_timer() {
    auto at = ngtcp2_conn_get_expiry(conn);
    // The library checks the handshake time-out only when it is woken; an attempt that has used
    // up its amplification allowance has no loss timer to wake it, and would otherwise wait for
    // the idle time-out.
    if (!handshake_done) at = std::min(at, handshake_deadline);
    at = std::min(at, first_stream_deadline);
    if (at == UINT64_MAX) {
      expiry.cancel();
      return;
    }
    auto now = now_ts();
    // A deadline already past gives a delay of zero; subtracting directly would wrap, as the
    // values are unsigned. With at 7 and now 5 the delay is 2 ns, with at 5 and now 7 it is 0.
    auto delay = at > now ? std::chrono::nanoseconds(at - now) : std::chrono::nanoseconds(0);
    // Setting a new expiry cancels the previous wait, whose handler then gets an error and
    // returns, so one wait at most is in force.
    expiry.expires_after(delay);
    // A strong reference here would let a pending timer keep the connection alive.
    std::weak_ptr<Conn> weak = shared_from_this();
    expiry.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      // A handler that was already queued when finish cancelled the timer still arrives without an
      // error, so ended has to be tested as well.
      if (!self || self->ended) return;
      const auto now = now_ts();
      // Our own deadlines are tested before ngtcp2 gets the event, because the timer may have been
      // set for one of them and not for the library's expiry.
      if (!self->handshake_done && now >= self->handshake_deadline) return self->fail(NGTCP2_ERR_HANDSHAKE_TIMEOUT);
      if (now >= self->first_stream_deadline) return self->close_idle();
      int rv = ngtcp2_conn_handle_expiry(self->conn, now);
      if (rv != 0) return self->fail(rv);
      self->flush();
    });
  }

  // --- ngtcp2 callbacks
  static int on_handshake_completed(ngtcp2_conn*, void* user) {
    auto* c = of(user);
    c->handshake_done = true;
    // Frees the place among the handshakes in progress; the place among the open connections is
    // kept until the end.
    c->settle();
    // Early data can open a stream before the handshake completes, and then no deadline is needed.
    // A setting of 5000 ms puts the deadline 5,000,000,000 ns from now.
    if (c->ep->settings.first_stream_timeout.count() > 0 && !c->peer_stream)
      c->first_stream_deadline =
          now_ts() + static_cast<ngtcp2_tstamp>(c->ep->settings.first_stream_timeout.count()) * NGTCP2_MILLISECONDS;
    c->waker.wake();
    return 0;
  }
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    auto* c = of(user);
    // Bit 0 of a stream id marks the server as the opener and bit 1 marks a one-way stream. Ids 0
    // and 4 are two-way streams from the client, 2 and 6 are one-way from it, and 1 and 3 are
    // ours.
    if ((id & 0x1) != 0) return 0;  // our own
    c->peer_stream = true;
    c->first_stream_deadline = UINT64_MAX;
    c->pending.push_back({id, (id & 0x2) == 0});
    c->waker.wake();
    return 0;
  }
  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void*, void*) {
    if ((id & 0x1) != 0) return 0;
    // The peer may open another one in its place.
    if ((id & 0x2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    return 0;
  }
  static int on_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, const std::uint8_t*,
                            std::size_t len, void*, void*) {
    // Dropped unread, but the flow-control credit goes back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    // The stream and the connection have separate windows, and both must be extended or the peer
    // would stall on the one left out.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  static int on_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                            const std::uint8_t* data, std::size_t len, void* user) {
    return guarded_recv_crypto_data(conn, level, offset, data, len, user, of(user)->crypto_guard);
  }
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    of(user)->stateless_reset = true;
    return 0;
  }
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // Registered before ngtcp2 can announce the id, so a packet that uses it at once already finds
    // this connection.
    of(user)->register_cid(cid_key(cid->data, cid->datalen));
    return 0;
  }
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = of(user);
    auto key = cid_key(cid->data, cid->datalen);
    c->cids.erase(key);
    c->ep->by_cid.erase(key);
    return 0;
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

  // Sets up the server side for a client's first Initial packet; false when it cannot be served.
  // `odcid`: the id the client first chose, when this Initial follows our Retry.
  bool create(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, const ngtcp2_cid* odcid) {
    std::memcpy(&local_addr, ep->local.data(), ep->local.size());
    std::memcpy(&remote_addr, from.data(), from.size());
    remote = from;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_addr), static_cast<ngtcp2_socklen>(ep->local.size())},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr), static_cast<ngtcp2_socklen>(from.size())},
                     nullptr};
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = on_crypto_data;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = on_handshake_completed;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.recv_stream_data = on_stream_data;
    cb.recv_stateless_reset = on_stateless_reset;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;

    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = now_ts();
    handshake_deadline = st.initial_ts + static_cast<ngtcp2_tstamp>(ep->settings.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    st.max_tx_udp_payload_size = kMaxPacket;
    st.handshake_timeout = static_cast<ngtcp2_duration>(ep->settings.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    if (odcid) st.token = hd.token;  // the address is validated: no amplification limit
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    const auto& s = ep->settings;
    p.initial_max_streams_bidi = s.max_streams_bidi;
    p.initial_max_streams_uni = s.max_streams_uni;
    p.initial_max_stream_data_bidi_local = s.stream_window;
    p.initial_max_stream_data_bidi_remote = s.stream_window;
    p.initial_max_stream_data_uni = s.stream_window;
    p.initial_max_data = s.connection_window;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(s.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    p.max_datagram_frame_size = s.max_datagram_frame_size;
    // The client compares these ids with what it saw and gives up on a mismatch. Say it first
    // chose A and our Retry named B: its second Initial goes to B, so original_dcid is A and
    // retry_scid is B. Without a Retry, the id in this packet is itself the first choice.
    if (odcid) {
      p.original_dcid = *odcid;
      p.retry_scid = hd.dcid;
      p.retry_scid_present = 1;
    } else {
      p.original_dcid = hd.dcid;
    }
    p.stateless_reset_token_present = 1;
    random_bytes(p.stateless_reset_token, sizeof(p.stateless_reset_token));

    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    // The client's source id becomes the destination of our packets, and scid is the id we give
    // it. The last argument is what the callbacks get back as user.
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &p, nullptr, this) != 0) {
      conn = nullptr;
      return false;
    }
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
      session = nullptr;
      return false;
    }
    auto& tls = ep->tls->impl();
    // On failure the destructor frees conn and session, and no id has been registered yet.
    if (gnutls_priority_set_direct(session, ServerTls::Impl::kPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
        gnutls_session_ticket_enable_server(session, &tls.ticket_key) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls.cred) != 0)
      return false;
    gnutls_anti_replay_enable(session, tls.anti_replay);
    // QUIC fixes this value for tickets that permit early data; the real bound on early data is
    // flow control.
    gnutls_record_set_max_early_data_size(session, 0xffffffffu);
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
    // Ties the objects together: the session leads to ref, ref to conn through get_conn, and conn
    // back to the session. The TLS glue follows these links while reading packets, so they must be
    // in place before the first on_packet.
    ref.get_conn = get_conn;
    ref.user_data = this;
    gnutls_session_set_ptr(session, &ref);
    ngtcp2_conn_set_tls_native_handle(conn, session);
    register_cid(cid_key(scid.data, scid.datalen));
    register_cid(cid_key(hd.dcid.data, hd.dcid.datalen));  // the client's first packets still carry it
    return true;
  }
};

asio::awaitable<void> Endpoint::receive_loop() {
  // Keeps the endpoint alive while a receive is pending, even after the Server has gone.
  auto self = shared_from_this();
  // Large enough for any UDP payload, so no datagram is cut short.
  std::array<std::uint8_t, 65536> buf;
  udp::endpoint from;
  while (socket.is_open()) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket.is_open()) break;
    // Other receive errors concern a single operation and must not stop the loop for the remaining
    // connections.
    if (ec) continue;
    on_datagram(buf.data(), n, from);
  }
  // Wake a waiting accept: no more attempts will come.
  accepting = false;
  accept_waker.wake();
}

void Endpoint::on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  const DatagramLook look = look_at_datagram(data, n, kCidLen, vc);
  if (look == DatagramLook::Drop) return;
  if (look == DatagramLook::UnsupportedVersion) {
    if (!accepting || shut) return;
    std::array<std::uint8_t, kMaxPacket> out;
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The client's two ids go back swapped, which lets it match the answer to its own attempt.
    auto len = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                    vc.dcidlen, versions, 1);
    if (len > 0) send(out.data(), static_cast<std::size_t>(len), from);
    return;
  }
  // The lookup comes before the accepting and shut tests, so connections already made go on
  // receiving when new ones are no longer taken.
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    auto c = it->second;  // the packet may end it
    c->on_packet(data, n, from);
    return;
  }
  if (!accepting || shut) return;
  on_new_attempt(data, n, from);
}

void Endpoint::on_new_attempt(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  ngtcp2_pkt_hd hd;
  // Packets that cannot start a connection, such as a short header with an unknown id, are dropped
  // here without an answer.
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  // Only a token of our own Retry counts; anything else is as good as none.
  std::optional<ngtcp2_cid> odcid;
  // The length is tested first because an Initial without a token has no first byte to read.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original;
    // The token itself carries what has to be remembered, so the endpoint keeps nothing between
    // the Retry and this packet. Checking it also recovers the id the client chose first, which
    // create needs for the transport parameters.
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, retry_secret.data(),
                                         retry_secret.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         kRetryTokenLifetime, now_ts()) != 0) {
      ++dropped_initials;  // forged, stale or for another address: no state, no answer
      return;
    }
    odcid = original;
  }
  // With the default limits and 64 handshakes pending from different addresses, an Initial without
  // a token gets a Retry, while one with a valid token is accepted. At 1024 pending, both are
  // dropped.
  switch (admission.decide(from.address(), odcid.has_value())) {
    case Admission::Refuse:
      refuse(hd, from);
      return;
    case Admission::Drop:
      ++dropped_initials;
      return;
    case Admission::Retry:
      send_retry(hd, from);
      return;
    case Admission::Accept: break;
  }
  auto c = std::make_shared<Conn>(shared_from_this());
  if (!c->create(hd, from, odcid ? &*odcid : nullptr)) {
    // Any entry left in by_cid would keep the half-built connection alive and send later packets
    // to it.
    for (const auto& k : c->cids) by_cid.erase(k);
    return;
  }
  // Counted only after create succeeds, since a failed attempt never reaches finish. Each flag is
  // set with its count, and all of this comes before on_packet, which may already end the
  // connection and give both places back.
  admission.started(from.address());
  c->counted = true;
  admission.opened(from.address());
  c->open_counted = true;
  live.insert(c);
  c->on_packet(data, n, from);
  // Queued even if the first packet ended it; handshake on its handle then yields the error.
  incoming.push_back(c);
  accept_waker.wake();
}

void Endpoint::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  // The token binds the client's address, the new id, the id it first chose and the time.
  // on_new_attempt checks it with the same secret.
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret.data(), retry_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &scid,
      &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kMaxPacket> out;
  auto len = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tokenlen));
  if (len <= 0) return;
  ++retries_sent;
  send(out.data(), static_cast<std::size_t>(len), from);
}

void Endpoint::refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  ++refused;
  // Smaller than the Initial it answers (at least 1,200 bytes), so no amplifier for a forged source.
  std::array<std::uint8_t, kMaxPacket> out;
  auto len = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (len > 0) send(out.data(), static_cast<std::size_t>(len), from);
  // Runs whether or not a packet could be written, and inside the receive path, so a slow callback
  // delays every connection of the endpoint.
  if (settings.on_refused) settings.on_refused(from);
}

void Endpoint::forget(const std::shared_ptr<Conn>& c) {
  live.erase(c);
  maybe_close();
}

void Endpoint::shutdown() {
  shut = true;
  accept_waker.wake();
  auto conns = live;  // closing changes the set
  for (const auto& c : conns) c->close_locally(0);
}

}  // namespace detail

// --- Connection

Connection::Connection(std::shared_ptr<detail::Conn> c) : c_(std::move(c)) {}

Connection::~Connection() {
  if (!c_) return;
  c_->close_locally(0);
}

asio::awaitable<Result<void, ConnectionError>> Connection::handshake() {
  for (;;) {
    // Tested before ended, so a connection that completed its handshake and then closed still
    // succeeds here; next_stream reports the end.
    if (c_->handshake_done) co_return Result<void, ConnectionError>{};
    if (c_->ended) co_return Err{*c_->ended};
    co_await c_->waker.wait();
  }
}

udp::endpoint Connection::remote() const {
  if (c_->conn) {
    // The peer may have moved since the first packet, so the current path is preferred. conn stays
    // valid after the connection has ended, until the object is destroyed.
    const ngtcp2_path* p = ngtcp2_conn_get_path(c_->conn);
    if (p && p->remote.addrlen > 0) return to_endpoint(p->remote);
  }
  return c_->remote;
}

asio::awaitable<Result<PeerStream, ConnectionError>> Connection::next_stream() {
  for (;;) {
    if (!c_->pending.empty()) {
      auto s = c_->pending.front();
      c_->pending.pop_front();
      co_return s;
    }
    // finish empties the queue, so streams not yet taken are gone once the connection has ended.
    if (c_->ended) co_return Err{*c_->ended};
    co_await c_->waker.wait();
  }
}

void Connection::release(const PeerStream& s) {
  if (c_->ended) return;
  // A one-way stream from the peer has no sending half on our side, so only reading is stopped.
  if (s.bidirectional) ngtcp2_conn_shutdown_stream(c_->conn, s.id, 0);
  else ngtcp2_conn_shutdown_stream_read(c_->conn, s.id, 0);
  // The calls above only queue frames; without the flush they would wait for the next packet or
  // timer event.
  c_->flush();
}

// --- Server

Result<std::unique_ptr<Server>, std::error_code> Server::bind(const asio::any_io_executor& ex, const udp::endpoint& addr,
                                                              std::shared_ptr<ServerTls> tls,
                                                              async::CancellationToken token,
                                                              TransportSettings settings) {
  auto ep = std::make_shared<detail::Endpoint>(ex, std::move(tls), settings);
  boost::system::error_code ec;
  ep->socket.open(addr.protocol(), ec);
  // An IPv6 socket takes no IPv4 traffic, so serving both needs a second endpoint.
  if (!ec && addr.address().is_v6()) ep->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) ep->socket.bind(addr, ec);
  // Read back because a requested port of 0 is replaced by the system's choice. Connections use
  // this as the local half of their path.
  if (!ec) ep->local = ep->socket.local_endpoint(ec);
  if (ec) return Err{std::error_code(ec.value(), std::system_category())};
  std::weak_ptr<detail::Endpoint> weak = ep;
  // The callback holds the endpoint weakly, so a long-lived token does not prolong its life. It
  // only posts, because shutdown touches connection state and has to run on the strand whichever
  // thread cancels.
  ep->on_shutdown = token.on_cancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto e = weak.lock()) e->shutdown();
    });
  });
  asio::co_spawn(ex, ep->receive_loop(), asio::detached);
  return std::make_unique<Server>(std::move(ep));
}

Server::Server(std::shared_ptr<detail::Endpoint> ep) : ep_(std::move(ep)) {}

Server::~Server() {
  // Cleared first, because closing the last connection below runs maybe_close, which leaves the
  // socket open while accepting is set.
  ep_->accepting = false;
  for (auto& c : ep_->incoming) c->close_locally(0);  // never handed out
  ep_->incoming.clear();
  // Needed for the case with no connection left, where no forget call would close the socket.
  ep_->maybe_close();
}

asio::awaitable<std::unique_ptr<Connection>> Server::accept() {
  for (;;) {
    // Waiting attempts are handed out before the closed state is looked at, so none is lost when
    // the receive loop has stopped.
    if (!ep_->incoming.empty()) {
      auto c = std::move(ep_->incoming.front());
      ep_->incoming.pop_front();
      co_return std::make_unique<Connection>(std::move(c));
    }
    if (!ep_->accepting || !ep_->socket.is_open()) co_return nullptr;
    co_await ep_->accept_waker.wait();
  }
}

udp::endpoint Server::local_endpoint() const { return ep_->local; }

EndpointStats Server::stats() const {
  // The values follow the field order of EndpointStats. live leaves out ended connections, while
  // objects still counts those held by a handle, so the second can exceed the first.
  return {ep_->admission.pending(), ep_->live.size(), ep_->objects, ep_->retries_sent, ep_->dropped_initials,
          ep_->refused};
}

}  // namespace ostrivel::quic
