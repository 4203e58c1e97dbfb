#include "transport/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include <fmt/core.h>

namespace plugin_webrtc::transport {
namespace {

constexpr int kMtu = 1200;  // fits any path with IPv6, UDP and a TURN header

std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

// A write-only BIO that keeps each DTLS write as one datagram (a memory BIO would glue a whole
// flight together and break the MTU).
int dgram_write(BIO* b, const char* data, int len) {
  auto* out = static_cast<std::vector<std::string>*>(BIO_get_data(b));
  out->emplace_back(data, static_cast<std::size_t>(len));
  return len;
}
long dgram_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}
int dgram_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* dgram_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "ostrivel-dtls-out");
    BIO_meth_set_write(bm, dgram_write);
    BIO_meth_set_ctrl(bm, dgram_ctrl);
    BIO_meth_set_create(bm, dgram_create);
    return bm;
  }();
  return m;
}

// Self-signed peers are the norm; the fingerprint from the SDP is what authenticates them.
int accept_any(int, X509_STORE_CTX*) { return 1; }

SSL_CTX* new_context(const DtlsCertificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // Returns 0 on success, unlike most of the API.
  if (SSL_CTX_use_certificate(ctx, cert.x509()) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.key()) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  // A connection's record buffers go back once the handshake is over and nothing is pending:
  // media does not pass through DTLS, so they would sit idle for the viewer's whole session.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// One context per certificate, made on first use and never changed after: its settings are
// the same for every connection, and a context costs many times the memory of a connection.
// The caller gets its own reference.
SSL_CTX* shared_context(const std::shared_ptr<DtlsCertificate>& cert) {
  struct FreeContext {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct Entry {
    std::weak_ptr<DtlsCertificate> cert;
    const DtlsCertificate* key;
    std::unique_ptr<SSL_CTX, FreeContext> ctx;
  };
  // Owned here, so the last ones go with the process's statics too, before OpenSSL's own
  // clean-up (registered earlier, when the certificate was made).
  static std::mutex mu;
  static std::vector<Entry> contexts;
  std::lock_guard lk(mu);
  std::erase_if(contexts, [](const Entry& e) { return e.cert.expired(); });
  SSL_CTX* ctx = nullptr;
  for (const auto& e : contexts)
    if (e.key == cert.get()) ctx = e.ctx.get();
  if (!ctx) {
    ctx = new_context(*cert);
    if (!ctx) return nullptr;
    contexts.push_back({cert, cert.get(), std::unique_ptr<SSL_CTX, FreeContext>(ctx)});
  }
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

PacketKind classify_packet(std::string_view d) {
  if (d.empty()) return PacketKind::Unknown;
  auto b = static_cast<unsigned char>(d[0]);
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) return PacketKind::Rtp;
  return PacketKind::Unknown;
}

std::string_view to_string(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

ostrivel::Result<std::unique_ptr<DtlsTransport>, WebRtcError> DtlsTransport::create(std::shared_ptr<DtlsCertificate> cert,
                                                                                   DtlsRole role,
                                                                                   std::string remote_fingerprint,
                                                                                   Sender send) {
  if (!cert) return ostrivel::Err{WebRtcError::dtls("no certificate")};
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->cert_ = std::move(cert);
  t->role_ = role;
  t->remote_fingerprint_ = std::move(remote_fingerprint);
  for (auto& c : t->remote_fingerprint_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  t->send_ = std::move(send);
  t->ctx_ = shared_context(t->cert_);
  if (!t->ctx_) return ostrivel::Err{WebRtcError::dtls(ssl_errors())};
  t->ssl_ = SSL_new(t->ctx_);
  if (!t->ssl_) return ostrivel::Err{WebRtcError::dtls(ssl_errors())};
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(dgram_method());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return ostrivel::Err{WebRtcError::dtls(ssl_errors())};
  }
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_data(wbio, &t->outgoing_);
  SSL_set_bio(t->ssl_, rbio, wbio);
  SSL_set_mtu(t->ssl_, kMtu);
  DTLS_set_link_mtu(t->ssl_, kMtu);
  if (role == DtlsRole::Client) SSL_set_connect_state(t->ssl_);
  else SSL_set_accept_state(t->ssl_);
  return t;
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void DtlsTransport::flush() {
  auto out = std::move(outgoing_);
  outgoing_.clear();
  if (send_)
    for (const auto& d : out) send_(d);
}

ostrivel::Result<void, WebRtcError> DtlsTransport::start() {
  if (role_ != DtlsRole::Client) return {};
  return advance();
}

ostrivel::Result<void, WebRtcError> DtlsTransport::advance() {
  if (connected_ || closed_) return {};
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  flush();
  if (r != 1) {
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
    closed_ = true;
    return ostrivel::Err{WebRtcError::dtls(fmt::format("handshake failed: {}", ssl_errors()))};
  }
  X509* peer = SSL_get1_peer_certificate(ssl_);
  std::string fp = sha256_fingerprint(peer);
  X509_free(peer);
  if (fp.empty() || fp != remote_fingerprint_) {
    closed_ = true;
    return ostrivel::Err{WebRtcError::dtls("peer certificate does not match the SDP fingerprint")};
  }
  SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  if (!p) {
    closed_ = true;
    return ostrivel::Err{WebRtcError::dtls("peer negotiated no SRTP profile")};
  }
  SrtpKeyMaterial k;
  std::size_t key_len = 16, salt_len = 14;
  if (p->id == SRTP_AEAD_AES_128_GCM) {
    k.profile = SrtpProfile::AeadAes128Gcm;
    salt_len = 12;
  } else if (p->id != SRTP_AES128_CM_SHA1_80) {
    closed_ = true;
    return ostrivel::Err{WebRtcError::dtls("unsupported SRTP profile")};
  }
  std::string material(2 * (key_len + salt_len), '\0');
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(material.data()), material.size(), kLabel,
                                 sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    closed_ = true;
    return ostrivel::Err{WebRtcError::dtls(fmt::format("key export failed: {}", ssl_errors()))};
  }
  // Layout: client key, server key, client salt, server salt.
  std::string client = material.substr(0, key_len) + material.substr(2 * key_len, salt_len);
  std::string server = material.substr(key_len, key_len) + material.substr(2 * key_len + salt_len, salt_len);
  k.local = role_ == DtlsRole::Client ? client : server;
  k.remote = role_ == DtlsRole::Client ? server : client;
  keys_ = std::move(k);
  connected_ = true;
  return {};
}

ostrivel::Result<void, WebRtcError> DtlsTransport::receive(std::string_view d) {
  if (closed_) return ostrivel::Err{WebRtcError::connection_closed()};
  BIO_write(SSL_get_rbio(ssl_), d.data(), static_cast<int>(d.size()));
  if (!connected_) {
    auto r = advance();
    if (!r || !connected_) return r;
  }
  // Application data (SCTP) and alerts after the handshake.
  for (;;) {
    // A whole record in one read: a short buffer would cut the datagram and lose the rest.
    char buf[16384];
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, sizeof buf);
    flush();
    if (n > 0) {
      if (data_cb_) data_cb_(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) return {};
    closed_ = true;
    if (e == SSL_ERROR_ZERO_RETURN) return ostrivel::Err{WebRtcError::connection_closed()};
    return ostrivel::Err{WebRtcError::dtls(ssl_errors())};
  }
}

void DtlsTransport::handle_timeout() {
  if (connected_ || closed_) return;
  if (DTLSv1_handle_timeout(ssl_) > 0) flush();
}

ostrivel::Result<void, WebRtcError> DtlsTransport::send_application(std::string_view data) {
  if (!connected_ || closed_) return ostrivel::Err{WebRtcError::connection_closed()};
  ERR_clear_error();
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  flush();
  if (n <= 0) return ostrivel::Err{WebRtcError::dtls(ssl_errors())};
  return {};
}

void DtlsTransport::close() {
  if (closed_) return;
  closed_ = true;
  if (connected_) {
    SSL_shutdown(ssl_);
    flush();
  }
}

}  // namespace plugin_webrtc::transport
