/*
 * Dials other cluster nodes as a QUIC client, with ngtcp2 for the protocol and GnuTLS for TLS 1.3,
 * and opens streams to them that begin with a stream path. QuicLink keeps the latest connection
 * for each node id under a mutex. Each QuicConnection keeps its library state, socket and timers
 * on its own strand, so QuicLink spawns or posts its work there. handshake() drives the connection
 * with step() until TLS is done, then run() goes on calling step(), without which no
 * acknowledgement or timer would be served.
 */
#include "cluster/quic_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "quic/crypto_guard.hpp"
#include "quic/datagram.hpp"

namespace plugin_cluster {

namespace asio = boost::asio;
using asio::ip::udp;
using ostrivel::Err;

namespace {
const ostrivel::Logger log{"plugin_cluster::transport"};
// The length of the connection ids this client hands out (what the peer's short headers carry).
constexpr std::size_t kOwnCidLen = 17;

// ngtcp2 counts time in nanoseconds and needs a clock that never goes back. Every time given to
// the library must come from here, or its timers would compare different clocks.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Has to be owned by a shared_ptr: the long coroutines hold `self` so that the object outlives
// their awaits. ngtcp2 and the TLS session keep raw pointers into the object, which is why it
// cannot be copied.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(asio::any_io_executor ex, std::string node_id, udp::endpoint peer, const QuicLinkOptions& o)
      : strand_(asio::make_strand(ex)), socket_(strand_), timer_(strand_), streams_free_(strand_), node_id_(std::move(node_id)), peer_(peer),
        options_(o) {
    // The TLS glue finds the connection through this reference. It reads conn_ at the time of the
    // call, so it can be set up here although conn_ is still null.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
  }
  ~QuicConnection() {
    // The connection uses the session, and the session uses the credentials, so they are released
    // in that order. The tests cover a setup() that failed part of the way.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  bool closed() const { return closed_.load(); }

  // Runs on the strand.
  asio::awaitable<TransportResult> handshake() {
    auto self = shared_from_this();
    if (auto r = setup(); !r) co_return r;
    // One deadline covers the whole handshake, however many steps it takes.
    const auto deadline = std::chrono::steady_clock::now() + options_.handshake_timeout;
    // Sends the client's first packet; the peer has nothing to answer until it arrives.
    if (auto r = flush(); !r) co_return r;
    while (!handshake_done_) {
      if (std::chrono::steady_clock::now() >= deadline) co_return Err{std::string("Connection timeout")};
      auto r = co_await step(deadline);
      if (!r) co_return r;
    }
    // Started only after a successful handshake, so step() never runs twice at once on the same
    // socket and timer.
    asio::co_spawn(strand_, run(), ostrivel::async::report_faults("Cluster QUIC connection"));
    co_return TransportResult{};
  }

  asio::awaitable<TransportResult> open_stream(std::string stream_path) {
    auto self = shared_from_this();
    if (closed_) co_return Err{std::string(error_.empty() ? "Connection closed" : error_)};
    std::int64_t sid = -1;
    // While the peer's stream limit is reached, wait (bounded) for it to grant more.
    const auto deadline = std::chrono::steady_clock::now() + options_.stream_wait;
    int rv = 0;
    for (;;) {
      // Only a blocked stream id leads to a wait; success and other errors leave the loop.
      rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) break;
      if (std::chrono::steady_clock::now() >= deadline) co_return Err{std::string("Stream limit reached")};
      // The timer serves as a signal: the extend_max_local_streams_bidi callback cancels it when
      // the peer grants streams, and otherwise it runs out at the deadline. Either way the loop
      // tries once more, so the error code is not looked at.
      streams_free_.expires_at(deadline);
      boost::system::error_code ec;
      co_await streams_free_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // close() cancels the same timer, so waking up may mean that the connection is gone.
      if (closed_) co_return Err{std::string(error_.empty() ? "Connection closed" : error_)};
    }
    if (rv != 0) co_return Err{std::string(ngtcp2_strerror(rv))};
    // The newline marks where the path ends in the stream.
    const std::string hello = stream_path + "\n";
    std::size_t sent = 0;
    std::array<std::uint8_t, 1452> buf{};
    while (sent < hello.size()) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize used = -1;
      auto n = ngtcp2_conn_write_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &used,
                                        NGTCP2_WRITE_STREAM_FLAG_NONE, sid,
                                        reinterpret_cast<const std::uint8_t*>(hello.data()) + sent, hello.size() - sent,
                                        timestamp());
      if (n < 0) co_return Err{std::string(ngtcp2_strerror(static_cast<int>(n)))};
      // `used` stays -1 when a packet carries no stream data, so it is added only when positive.
      // For "live/room1" the greeting is 11 bytes; once a packet takes all 11, `sent` reaches 11
      // and the loop ends.
      if (used > 0) sent += static_cast<std::size_t>(used);
      if (n == 0) break;
      send(buf.data(), static_cast<std::size_t>(n));
    }
    co_return TransportResult{};
  }

  void close(std::uint64_t code, const std::string& reason) {
    // With no library state, or already closed, there is nothing to tell the peer; waiting
    // coroutines are still woken.
    if (closed_ || !conn_) {
      closed_ = true;
      cancel();
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    // Must come before cancel(). closed_ is also set before cancel(), so that each coroutine woken
    // by it finds the connection closed.
    send_close(ccerr);
    closed_ = true;
    cancel();
  }

 private:
  // Wakes step() from its receive or timer and open_stream() from its wait for a stream. The
  // socket itself stays open until the object is destroyed.
  void cancel() {
    boost::system::error_code ec;
    socket_.cancel(ec);
    timer_.cancel();
    streams_free_.cancel();
  }

  TransportResult setup() {
    boost::system::error_code ec;
    socket_.open(peer_.protocol(), ec);
    // Connecting a UDP socket limits reception to datagrams from this peer, lets ICMP errors show
    // up as receive errors, and fixes the local address that ngtcp2 needs for its path.
    if (!ec) socket_.connect(peer_, ec);
    if (ec) return Err{ec.message()};
    local_ = socket_.local_endpoint(ec);
    if (ec) return Err{ec.message()};

    if (gnutls_certificate_allocate_credentials(&cred_) != 0) return Err{std::string("TLS set-up failed")};
    // Both calls return the number of certificates loaded, or a negative error code.
    const int roots = options_.ca_file.empty()
                          ? gnutls_certificate_set_x509_system_trust(cred_)
                          : gnutls_certificate_set_x509_trust_file(cred_, options_.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (roots < 0) return Err{std::string("No trust roots")};
    if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return Err{std::string("TLS set-up failed")};
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Err{std::string("TLS set-up failed")};
    // QUIC version 1 works with TLS 1.3 or later, so all older versions are taken out of the
    // priority list.
    if (gnutls_priority_set_direct(session_,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                   "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519",
                                   nullptr) != 0)
      return Err{std::string("TLS set-up failed")};
    // Stores the reference, not the connection, because conn_ is created further down.
    gnutls_session_set_ptr(session_, &conn_ref_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    // gnutls_datum_t has no const form, hence the cast. The mandatory flag makes the handshake
    // fail if the peer does not agree on this protocol.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kClusterAlpn.data())),
                        static_cast<unsigned>(kClusterAlpn.size())};
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // The certificate must name the address we dialled (an IP SAN).
    host_ = peer_.address().to_string();
    // GnuTLS keeps the pointer to the name rather than a copy, so host_ is a member that lives as
    // long as the session.
    gnutls_session_set_verify_cert(session_, host_.c_str(), 0);

    // The lambdas capture nothing, as C callbacks require, and reach the object through `user`,
    // which is the `this` passed to ngtcp2_conn_client_new below.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    // What the node we dialled may say in CRYPTO frames: a NewSessionTicket after the handshake,
    // never a KeyUpdate (see crypto_guard.hpp).
    cb.recv_crypto_data = [](ngtcp2_conn* c, ngtcp2_crypto_level level, std::uint64_t offset, const std::uint8_t* d,
                             std::size_t n, void* user) {
      return ostrivel::quic::guarded_recv_crypto_data(c, level, offset, d, n, user,
                                                      static_cast<QuicConnection*>(user)->crypto_guard_);
    };
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // Runs inside ngtcp2_conn_read_pkt; handshake() sees the flag once the current step() returns.
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<QuicConnection*>(user)->handshake_done_ = true;
      return 0;
    };
    // Also called from within packet reading, so it only wakes the waiting open_stream(), which
    // then opens its stream outside the callback.
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
      static_cast<QuicConnection*>(user)->streams_free_.cancel();
      return 0;
    };
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    // A failure of the random source must be reported here: otherwise a predictable id or reset
    // token could be handed out.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
      if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      cid->datalen = cidlen;
      if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };

    ngtcp2_cid dcid, scid;
    // The client does not know the server's id yet, so it begins with a random one. The protocol
    // asks for 8 to 20 bytes here.
    dcid.datalen = 18;
    // Must equal the length step() gives to look_at_datagram: short headers do not state the id's
    // length, so the receiver has to know it.
    scid.datalen = kOwnCidLen;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.handshake_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.handshake_timeout).count());
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // With both stream limits at zero the peer cannot open streams; only this side does.
    params.initial_max_streams_uni = 0;
    params.initial_max_streams_bidi = 0;
    // Receive credit is 256 KiB for each stream opened here and 1 MiB for the whole connection, so
    // four streams at their full limit use up the total.
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.idle_timeout).count());
    ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                     {const_cast<sockaddr*>(peer_.data()), static_cast<ngtcp2_socklen>(peer_.size())},
                     nullptr};
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) return Err{std::string(ngtcp2_strerror(rv))};
    // Has to be set before the first flush(), since the client's opening TLS message is produced
    // through this session.
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return {};
  }

  // Tells the peer why the connection ends when the fault `rv` was found here (a TLS message it
  // should not have sent: 0x100 + the alert); nothing for a close the peer began or a drop.
  void close_for(int rv) {
    // In these cases the peer already knows, or the connection is to be dropped silently.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_DROP_CONN) return;
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A TLS fault is reported by its alert: alert 10, for example, goes out as 0x100 + 10 = 0x10a.
    // Other faults are mapped from the library's error code.
    if (rv == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    send_close(ccerr);
  }

  // One CONNECTION_CLOSE with `ccerr`, so that the peer knows the link is gone and why.
  void send_close(const ngtcp2_connection_close_error& ccerr) {
    std::array<std::uint8_t, 1452> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, timestamp());
    if (n > 0) send(buf.data(), static_cast<std::size_t>(n));
  }

  void send(const std::uint8_t* data, std::size_t n) {
    boost::system::error_code ec;
    // The error is not passed on: a datagram that could not be sent is like one lost on the way,
    // and QUIC's loss recovery deals with that.
    socket_.send(asio::buffer(data, n), 0, ec);
  }

  // Writes packets until the library returns 0, meaning that it has nothing to send or may not
  // send more now. It has to follow each read and each expired timer, or acknowledgements and
  // retransmissions would stay unsent.
  TransportResult flush() {
    std::array<std::uint8_t, 1452> buf{};
    for (;;) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf.data(), buf.size(), timestamp());
      if (n < 0) return Err{std::string(ngtcp2_strerror(static_cast<int>(n)))};
      if (n == 0) return {};
      send(buf.data(), static_cast<std::size_t>(n));
    }
  }

  // One wait for a datagram or the next timer, then the packets it leads to.
  asio::awaitable<TransportResult> step(std::chrono::steady_clock::time_point limit) {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    const ngtcp2_tstamp now = timestamp();
    // An expiry already past gives no wait. The cap of 3.6e12 ns, one hour, is needed because
    // ngtcp2 reports "no timer" as the largest 64-bit value, which does not fit into signed
    // nanoseconds.
    auto wait = std::chrono::nanoseconds(expiry > now ? std::min<ngtcp2_tstamp>(expiry - now, 3'600'000'000'000ULL) : 0);
    auto at = std::chrono::steady_clock::now() + wait;
    // The earlier of the two wins: with the library's timer due in 250 ms and the limit 3 s away,
    // the wait ends after 250 ms and leads to ngtcp2_conn_handle_expiry below.
    timer_.expires_at(std::min(at, limit));
    boost::system::error_code rec, tec;
    std::size_t got = 0;
    auto r = co_await ostrivel::async::first_of(
        socket_.async_receive(asio::buffer(rx_), asio::redirect_error(asio::use_awaitable, rec)),
        timer_.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
    // Tested before looking at which wait ended, because close() cancels both.
    if (closed_) co_return Err{std::string("Connection closed")};
    if (r.index() == 0) {
      got = std::get<0>(r);
      // Nothing listens on the peer's port (ICMP port unreachable on our connected socket).
      if (rec == asio::error::connection_refused) co_return Err{std::string("Connection refused")};
      if (rec) co_return TransportResult{};
      // Anyone can aim a datagram at our port; what cannot be a packet never reaches the library.
      ngtcp2_version_cid vc;
      // A datagram that is not a packet is ignored without ending the connection; flush() still
      // sends whatever has become due.
      if (ostrivel::quic::look_at_datagram(rx_.data(), got, kOwnCidLen, vc) != ostrivel::quic::DatagramLook::Packet)
        co_return flush();
      ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                       {const_cast<sockaddr*>(peer_.data()), static_cast<ngtcp2_socklen>(peer_.size())},
                       nullptr};
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, rx_.data(), got, timestamp());
      if (rv != 0) {
        // The close is sent while the library state still holds the alert, which is then read
        // again for the error text.
        close_for(rv);
        if (rv == NGTCP2_ERR_CRYPTO) {
          const auto alert = ngtcp2_conn_get_tls_alert(conn_);
          if (handshake_done_) co_return Err{"TLS alert " + std::to_string(alert) + " after the handshake"};
          co_return Err{std::string("TLS handshake failed (alert ") + std::to_string(alert) + ")"};
        }
        co_return Err{std::string(ngtcp2_strerror(rv))};
      }
    } else if (std::chrono::steady_clock::now() >= limit) {
      co_return Err{std::string("Connection timeout")};
    } else {
      // Lets the library act on its due timer, such as loss detection or the idle timeout; the
      // flush() below sends what that produces.
      int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) co_return Err{std::string("Connection timeout")};
      if (rv != 0) co_return Err{std::string(ngtcp2_strerror(rv))};
    }
    co_return flush();
  }

  // Keeps the connection answered (acknowledgements, timers) until it is closed or fails.
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    while (!closed_) {
      // step() waits an hour at most, so this limit never cuts a wait short: the loop ends through
      // close() or an error.
      auto r = co_await step(std::chrono::steady_clock::now() + std::chrono::hours(24));
      if (!r) {
        // Nothing is logged when this side closed the connection, since closed_ is then already
        // set.
        if (!closed_) log.debug("QUIC connection to {} ended: {}", node_id_, r.error());
        // Stored before closed_ is set, so that open_stream() can give the reason to later
        // callers.
        error_ = r.error();
        closed_ = true;
      }
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  udp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer streams_free_;  // cancelled when the peer grants more streams
  std::string node_id_;
  udp::endpoint peer_;
  udp::endpoint local_;
  QuicLinkOptions options_;
  std::string host_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ostrivel::quic::CryptoGuard crypto_guard_{ostrivel::quic::CryptoGuard::Side::Client};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool handshake_done_ = false;
  // Read by the link from other threads (is the connection still up?).
  std::atomic<bool> closed_{false};
  std::string error_;
  // Large enough for any UDP datagram, so none is cut off on receipt.
  std::array<std::uint8_t, 65536> rx_{};
};

// A connection that has failed stays in the map until a new connect() replaces it or close_all()
// empties the map, so being in the map does not mean being up; has_connection() therefore asks
// closed() as well.
class QuicLink final : public NodeLink {
 public:
  QuicLink(asio::any_io_executor ex, QuicLinkOptions o) : ex_(std::move(ex)), options_(std::move(o)) {}

  asio::awaitable<TransportResult> connect(std::string node_id, udp::endpoint peer) override {
    auto c = std::make_shared<QuicConnection>(ex_, node_id, peer, options_);
    auto r = co_await asio::co_spawn(c->strand(), c->handshake(), asio::use_awaitable);
    // The connection enters the map only after its handshake, so a failed dial leaves an existing
    // one in use.
    if (!r) co_return r;
    std::shared_ptr<QuicConnection> old;
    {
      std::lock_guard lk(mu_);
      auto& slot = conns_[node_id];
      // Empty for a node seen for the first time. When two dials to one node overlap, the one that
      // finishes last stays and the other is closed as replaced.
      old = std::exchange(slot, c);
    }
    // Posted to the old connection's own strand, outside the lock, because close() touches library
    // state. The captured pointer keeps the connection alive until then.
    if (old) asio::post(old->strand(), [old] { old->close(0, "replaced"); });
    co_return TransportResult{};
  }

  asio::awaitable<TransportResult> open_stream(std::string node_id, std::string stream_path) override {
    std::shared_ptr<QuicConnection> c;
    {
      std::lock_guard lk(mu_);
      // Copies the pointer so that the mutex is not held across the await and the connection
      // survives being replaced meanwhile.
      if (auto it = conns_.find(node_id); it != conns_.end()) c = it->second;
    }
    if (!c) co_return Err{std::string("Connection not established")};
    co_return co_await asio::co_spawn(c->strand(), c->open_stream(std::move(stream_path)), asio::use_awaitable);
  }

  bool has_connection(const std::string& node_id) const override {
    std::lock_guard lk(mu_);
    auto it = conns_.find(node_id);
    return it != conns_.end() && !it->second->closed();
  }

  asio::awaitable<void> close_all(std::uint64_t code, std::string reason) override {
    std::map<std::string, std::shared_ptr<QuicConnection>> all;
    {
      std::lock_guard lk(mu_);
      // Empties the map under the lock, so that later lookups find nothing while the closes are
      // awaited one after another without it.
      all.swap(conns_);
    }
    for (auto& [id, c] : all) {
      co_await asio::co_spawn(c->strand(), close_on_strand(c, code, reason), asio::use_awaitable);
    }
  }

 private:
  // Wraps the plain close() in a coroutine so that close_all() can run it on the strand and wait
  // for it. The pointer is taken by value and lives in the coroutine frame.
  static asio::awaitable<void> close_on_strand(std::shared_ptr<QuicConnection> c, std::uint64_t code,
                                               std::string reason) {
    c->close(code, reason);
    co_return;
  }

  asio::any_io_executor ex_;
  QuicLinkOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<QuicConnection>> conns_;
};

}  // namespace

// Each connection gets its own strand on `ex`, so different nodes can be served in parallel if
// `ex` runs on several threads.
std::shared_ptr<NodeLink> make_quic_link(asio::any_io_executor ex, QuicLinkOptions options) {
  return std::make_shared<QuicLink>(std::move(ex), std::move(options));
}

}  // namespace plugin_cluster
