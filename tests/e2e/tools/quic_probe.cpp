// A small QUIC client for the end-to-end tests of the WebTransport server: it connects without
// ALPN, saves the server certificate, prints the TLS suite and the server's transport parameters,
// then drives the scenario its options ask for and prints what it saw, one "key: value" a line.
//
//   quic_probe HOST PORT [--chacha] [--reject-cert] [--save-cert FILE] [--uni N] [--bidi-data]
//              [--sequential N] [--datagram] [--crypto HEX] [--ping-for MS] [--from ADDRESS]
//              [--close CODE REASON | --abandon] [--wait MS]
// --crypto sends HEX (TLS handshake messages, say a KeyUpdate "1800000100") in 1-RTT CRYPTO frames
// after the handshake and waits for the server's answer; --ping-for keeps the connection alive with
// PINGs alone, opening no stream, for MS or until the server closes it.
#include <arpa/inet.h>
#include <netdb.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string host, port;
  bool chacha = false, reject_cert = false, bidi_data = false, datagram = false, abandon = false;
  std::string save_cert;
  int uni = 0, sequential = 0;
  long close_code = -1;
  std::string close_reason;
  int wait_ms = 500;
  std::vector<std::uint8_t> crypto;
  int ping_for_ms = 0;
  std::string from;  // the local address to send from (another loopback address, say)
};

struct Pending {
  std::int64_t id;
  std::string data;
  bool fin;
};

struct Probe {
  Options opt;
  int fd = -1;
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool handshake_done = false, closed = false;
  std::string close_text;
  std::deque<Pending> pending;
  std::set<std::int64_t> open_streams;
  std::uint64_t bidi_bytes = 0;
  int stop_sending = 0, resets = 0, stream_closes = 0;
  bool dgram_pending = false;

  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  static Probe* of(void* p) { return static_cast<Probe*>(p); }
  static void rnd(std::uint8_t* d, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, d, n); }

  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), static_cast<ngtcp2_socklen>(local_len)},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote), static_cast<ngtcp2_socklen>(remote_len)},
                       nullptr};
  }

  static int verify(gnutls_session_t s) {
    auto* p = static_cast<Probe*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (certs && n > 0 && !p->opt.save_cert.empty())
      std::ofstream(p->opt.save_cert, std::ios::binary).write(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
    return p->opt.reject_cert ? -1 : 0;  // -1 aborts the handshake with an alert
  }

  bool setup() {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(opt.host.c_str(), opt.port.c_str(), &hints, &res) != 0) return false;
    std::memcpy(&remote, res->ai_addr, res->ai_addrlen);
    remote_len = res->ai_addrlen;
    fd = socket(res->ai_family, SOCK_DGRAM, 0);
    freeaddrinfo(res);
    if (fd >= 0 && !opt.from.empty()) {
      addrinfo* lres = nullptr;
      if (getaddrinfo(opt.from.c_str(), "0", &hints, &lres) != 0) return false;
      const int b = bind(fd, lres->ai_addr, lres->ai_addrlen);
      freeaddrinfo(lres);
      if (b != 0) return false;
    }
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0) return false;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { rnd(d, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      rnd(cid->data, len);
      cid->datalen = len;
      rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* u) {
      of(u)->handshake_done = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* c, std::uint32_t, std::int64_t id, std::uint64_t, const std::uint8_t*,
                             std::size_t len, void* u, void*) {
      of(u)->bidi_bytes += len;
      ngtcp2_conn_extend_max_stream_offset(c, id, len);
      ngtcp2_conn_extend_max_offset(c, len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* u, void*) {
      of(u)->open_streams.erase(id);
      ++of(u)->stream_closes;
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t, std::uint64_t, void* u, void*) {
      ++of(u)->stop_sending;
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void* u, void*) {
      ++of(u)->resets;
      return 0;
    };

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    rnd(dcid.data, dcid.datalen);
    scid.datalen = 16;
    rnd(scid.data, scid.datalen);
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = now();
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = 0;
    p.initial_max_streams_uni = 3;
    p.initial_max_stream_data_bidi_local = 1 << 20;
    p.initial_max_stream_data_uni = 1 << 20;
    p.initial_max_data = 1 << 24;
    p.max_idle_timeout = 0;  // the server's time-out alone
    auto ph = path();
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &ph, NGTCP2_PROTO_VER_V1, &cb, &st, &p, nullptr, this) != 0)
      return false;

    gnutls_certificate_allocate_credentials(&cred);
    gnutls_certificate_set_verify_function(cred, verify);
    gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    std::string prio = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
    if (opt.chacha) prio += ":-CIPHER-ALL:+CHACHA20-POLY1305";
    if (gnutls_priority_set_direct(session, prio.c_str(), nullptr) != 0) return false;
    ngtcp2_crypto_gnutls_configure_client_session(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Probe*>(r->user_data)->conn; };
    ref.user_data = this;
    gnutls_session_set_ptr(session, &ref);
    ngtcp2_conn_set_tls_native_handle(conn, session);
    return true;
  }

  void send(const std::uint8_t* d, std::size_t n) { (void)::send(fd, d, n, 0); }

  // Sends everything ngtcp2 has, the queued stream data first; false once the connection failed.
  bool flush() {
    std::uint8_t buf[1452];
    for (;;) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n;
      if (dgram_pending) {
        int accepted = 0;
        ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(const_cast<char*>("datagram")), 8};
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, sizeof buf, &accepted, 0, 1, &v, 1, now());
        if (accepted) dgram_pending = false;
      } else if (!pending.empty()) {
        auto& s = pending.front();
        ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(s.data.data()), s.data.size()};
        ngtcp2_ssize used = -1;
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, &used, s.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0,
                                      s.id, &v, 1, now());
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          pending.pop_front();
          continue;
        }
        if (used >= 0) {
          s.data.erase(0, static_cast<std::size_t>(used));
          if (s.data.empty()) pending.pop_front();
        }
      } else {
        n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, sizeof buf, now());
      }
      if (n < 0) {
        closed = true;
        close_text = std::string("local error: ") + ngtcp2_strerror(static_cast<int>(n));
        return false;
      }
      if (n == 0) return true;
      send(buf, static_cast<std::size_t>(n));
    }
  }

  // Runs the connection until `done` or `ms` pass; false once it has closed.
  template <typename Done>
  bool run(int ms, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::uint8_t buf[65536];
    while (!closed && !done()) {
      if (!flush()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      auto expiry = ngtcp2_conn_get_expiry(conn);
      long wait = left;
      if (expiry != UINT64_MAX) {
        auto t = now();
        wait = std::min<long>(wait, expiry > t ? static_cast<long>((expiry - t) / 1000000) + 1 : 0);
      }
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(wait)) > 0) {
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          auto ph = path();
          ngtcp2_pkt_info pi{};
          int rv = ngtcp2_conn_read_pkt(conn, &ph, &pi, buf, static_cast<std::size_t>(n), now());
          if (rv != 0) {
            closed = true;
            ngtcp2_connection_close_error cc;
            ngtcp2_conn_get_connection_close_error(conn, &cc);
            close_text = rv == NGTCP2_ERR_DRAINING ? "closed by server, code " + std::to_string(cc.error_code)
                                                   : std::string("error: ") + ngtcp2_strerror(rv);
            if (rv != NGTCP2_ERR_DRAINING) {
              ngtcp2_connection_close_error e;
              ngtcp2_connection_close_error_default(&e);
              if (rv == NGTCP2_ERR_CRYPTO)
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
              else
                ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
              close_with(e);
            }
            return false;
          }
        }
      }
      if (ngtcp2_conn_get_expiry(conn) <= now()) {
        int rv = ngtcp2_conn_handle_expiry(conn, now());
        if (rv != 0) {
          closed = true;
          close_text = std::string("expired: ") + ngtcp2_strerror(rv);
          return false;
        }
      }
    }
    if (!closed) flush();  // what the last packets asked for (the handshake's end, ACKs)
    return !closed;
  }

  void close_with(const ngtcp2_connection_close_error& e) {
    std::uint8_t buf[1452];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &e, now());
    if (n > 0) send(buf, static_cast<std::size_t>(n));
  }

  std::int64_t open(bool bidi, std::string data) {
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
    if (rv != 0) return -1;
    open_streams.insert(id);
    pending.push_back({id, std::move(data), true});
    return id;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quic_probe HOST PORT [options]\n");
    return 2;
  }
  Probe p;
  p.opt.host = argv[1];
  p.opt.port = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--chacha") p.opt.chacha = true;
    else if (a == "--reject-cert") p.opt.reject_cert = true;
    else if (a == "--save-cert") p.opt.save_cert = next();
    else if (a == "--uni") p.opt.uni = std::atoi(next().c_str());
    else if (a == "--bidi-data") p.opt.bidi_data = true;
    else if (a == "--sequential") p.opt.sequential = std::atoi(next().c_str());
    else if (a == "--datagram") p.opt.datagram = true;
    else if (a == "--abandon") p.opt.abandon = true;
    else if (a == "--wait") p.opt.wait_ms = std::atoi(next().c_str());
    else if (a == "--ping-for") p.opt.ping_for_ms = std::atoi(next().c_str());
    else if (a == "--from") p.opt.from = next();
    else if (a == "--crypto") {
      const std::string hex = next();
      for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        p.opt.crypto.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(k, 2), nullptr, 16)));
    }
    else if (a == "--close") {
      p.opt.close_code = std::atol(next().c_str());
      p.opt.close_reason = next();
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!p.setup()) {
    std::printf("setup: failed\n");
    return 1;
  }
  if (!p.run(5000, [&] { return p.handshake_done; }) || !p.handshake_done) {
    std::printf("handshake: failed (%s)\n", p.close_text.c_str());
    return 3;
  }
  std::printf("handshake: ok\n");
  const char* suite = gnutls_ciphersuite_get(p.session);
  std::printf("suite: %s\n", suite ? suite : "?");
  gnutls_datum_t alpn{};
  std::printf("alpn: %s\n", gnutls_alpn_get_selected_protocol(p.session, &alpn) == 0 ? "yes" : "none");
  const ngtcp2_transport_params* tp = ngtcp2_conn_get_remote_transport_params(p.conn);
  std::printf("max_streams_bidi: %llu\nmax_streams_uni: %llu\nidle_timeout_ms: %llu\nstream_window: %llu\n"
              "connection_window: %llu\nmax_datagram_frame_size: %llu\ndisable_active_migration: %d\n",
              static_cast<unsigned long long>(tp->initial_max_streams_bidi),
              static_cast<unsigned long long>(tp->initial_max_streams_uni),
              static_cast<unsigned long long>(tp->max_idle_timeout / NGTCP2_MILLISECONDS),
              static_cast<unsigned long long>(tp->initial_max_stream_data_bidi_remote),
              static_cast<unsigned long long>(tp->initial_max_data),
              static_cast<unsigned long long>(tp->max_datagram_frame_size), tp->disable_active_migration);

  if (p.opt.uni > 0) {
    int opened = 0;
    for (int i = 0; i < p.opt.uni; ++i) opened += p.open(false, "uni") >= 0;
    p.run(p.opt.wait_ms, [] { return false; });
    std::printf("uni_opened: %d\nstop_sending: %d\n", opened, p.stop_sending);
  }
  if (p.opt.bidi_data) {
    p.bidi_bytes = 0;
    p.open(true, std::string(4000, 'b'));
    p.run(p.opt.wait_ms, [] { return false; });
    std::printf("bidi_bytes_back: %llu\nbidi_reset: %d\n", static_cast<unsigned long long>(p.bidi_bytes), p.resets);
  }
  if (p.opt.sequential > 0) {
    int opened = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (opened < p.opt.sequential && std::chrono::steady_clock::now() < end && !p.closed) {
      if (p.open(true, "s") >= 0) {
        ++opened;
        continue;
      }
      p.run(50, [] { return false; });  // blocked: wait for credit
    }
    p.run(p.opt.wait_ms, [] { return false; });
    std::printf("sequential_opened: %d\n", opened);
  }
  if (p.opt.datagram) {
    p.dgram_pending = true;
    p.run(p.opt.wait_ms, [] { return false; });
    std::printf("datagram_sent: %s\n", p.dgram_pending ? "no" : "yes");
  }
  if (!p.opt.crypto.empty()) {
    const int rv = ngtcp2_conn_submit_crypto_data(p.conn, NGTCP2_CRYPTO_LEVEL_APPLICATION, p.opt.crypto.data(),
                                                  p.opt.crypto.size());
    std::printf("crypto_sent: %s\n", rv == 0 ? "yes" : "no");
    p.run(3000, [] { return false; });
  }
  if (p.opt.ping_for_ms > 0) {
    const auto t0 = std::chrono::steady_clock::now();
    ngtcp2_conn_set_keep_alive_timeout(p.conn, 500 * NGTCP2_MILLISECONDS);
    p.run(p.opt.ping_for_ms, [] { return false; });
    std::printf("ping_ms: %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - t0)
                                                             .count()));
  }
  if (!p.closed && !p.opt.abandon) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(
        &e, p.opt.close_code < 0 ? 0 : static_cast<std::uint64_t>(p.opt.close_code),
        reinterpret_cast<const std::uint8_t*>(p.opt.close_reason.data()), p.opt.close_reason.size());
    p.close_with(e);
  }
  std::printf("end: %s\n", p.closed ? p.close_text.c_str() : (p.opt.abandon ? "abandoned" : "closed by probe"));
  std::fflush(stdout);
  return 0;
}
