#pragma once
// A bare QUIC client for the tests and the flood benchmark: ngtcp2 + GnuTLS, no streams, the
// server's certificate taken unchecked. It is driven by hand: write() gives the datagrams to send,
// read() takes one received datagram, so the caller owns the socket and the clock.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ostrivel::quic::testing {

class ProbeClient {
 public:
  // `local` and `remote`: the socket addresses of the path (the client's own and the server's).
  ProbeClient(const sockaddr* local, socklen_t local_len, const sockaddr* remote, socklen_t remote_len) {
    std::memcpy(&local_, local, local_len);
    std::memcpy(&remote_, remote, remote_len);
    local_len_ = local_len;
    remote_len_ = remote_len;
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = on_retry;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = on_done;
    cb.rand = [](std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, d, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
      cid->datalen = len;
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_cid dcid, scid;
    dcid.datalen = 16;
    scid.datalen = 16;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = now();
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = 1 << 20;
    p.initial_max_stream_data_bidi_local = 1 << 18;
    p.max_idle_timeout = 30 * NGTCP2_SECONDS;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
                     nullptr};
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &p, nullptr, this) != 0) {
      conn_ = nullptr;
      return;
    }
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    ngtcp2_crypto_gnutls_configure_client_session(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ProbeClient*>(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(session_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
  }
  ~ProbeClient() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }
  ProbeClient(const ProbeClient&) = delete;
  ProbeClient& operator=(const ProbeClient&) = delete;

  bool ok() const { return conn_ && !failed_; }
  // For tests that speak past the client (set the TLS priorities or a key log before write()).
  ngtcp2_conn* conn() const { return conn_; }
  gnutls_session_t session() const { return session_; }
  bool established() const { return done_; }
  bool retried() const { return retried_; }

  // Everything the client has to send now (its first call gives the Initial with the ClientHello).
  std::vector<std::vector<std::uint8_t>> write() {
    std::vector<std::vector<std::uint8_t>> out;
    if (!ok()) return out;
    for (;;) {
      std::vector<std::uint8_t> buf(1500);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf.data(), buf.size(), now());
      if (n < 0) {
        failed_ = true;
        break;
      }
      if (n == 0) break;
      buf.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(buf));
    }
    return out;
  }

  void read(const std::uint8_t* data, std::size_t n) {
    if (!ok()) return;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
                     nullptr};
    ngtcp2_pkt_info pi{};
    if (ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, now()) != 0) failed_ = true;
  }

 private:
  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  static int on_done(ngtcp2_conn*, void* user) {
    static_cast<ProbeClient*>(user)->done_ = true;
    return 0;
  }
  static int on_retry(ngtcp2_conn* c, const ngtcp2_pkt_hd* hd, void* user) {
    static_cast<ProbeClient*>(user)->retried_ = true;
    return ngtcp2_crypto_recv_retry_cb(c, hd, user);
  }

  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool done_ = false;
  bool failed_ = false;
  bool retried_ = false;
};

}  // namespace ostrivel::quic::testing
