/*
 * Prepares the TLS side of a QUIC server on top of GnuTLS. A certificate and key come from the
 * caller or from generate_self_signed, both as DER; sniff_key_form tells which encoding a key
 * uses, and make_server_tls turns the pair into a ServerTls holding credentials, a session ticket
 * key and the early-data replay guard. GnuTLS calls back into remember_key, which works on the
 * table inside the same Impl under its mutex. Failures come back as text, and handles made on the
 * way are released by small guard objects.
 */
#include "quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "quic/tls_impl.hpp"

namespace ostrivel::quic {
namespace {

constexpr std::time_t kNotBefore = 157766400;    // 1975-01-01T00:00:00Z
// Needs more than 32 bits, so time_t must be 64 bits wide.
constexpr std::time_t kNotAfter = 67090118400;   // 4096-01-01T00:00:00Z

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Owns a buffer that GnuTLS allocated. It must not be copied, since both copies would free the
// same pointer; an unfilled one frees null, which does nothing.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
};

// Borrows the bytes without copying, so they must outlive the call that uses them. The cast is
// there because gnutls_datum_t has no const form; use it only for input the library reads.
gnutls_datum_t view(std::span<const std::uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// A coordinate as exactly `n` bytes (the library may add a sign byte or drop leading zeros).
Bytes fixed_width(const gnutls_datum_t& d, std::size_t n) {
  std::span<const std::uint8_t> v(d.data, d.size);
  while (v.size() > n && v.front() == 0) v = v.subspan(1);
  // For n = 32, a 31-byte value gets one zero in front. The min keeps the unsigned subtraction
  // from wrapping when the value is longer than n.
  Bytes out(n - std::min(n, v.size()), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace

// Looks only at the outer SEQUENCE header, the version integer and the tag after it. It does not
// validate the key, so an import can still fail on bytes recognised here.
std::optional<KeyForm> sniff_key_form(std::span<const std::uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return std::nullopt;
  // Below 0x80 the second byte is the length itself; otherwise its low bits count the length bytes
  // that follow. 0x82 gives a header of 2 + 2 = 4 bytes.
  std::size_t header = der[1] < 0x80 ? 2 : 2 + static_cast<std::size_t>(der[1] - 0x80);
  if (der.size() < header) return std::nullopt;
  auto rest = der.subspan(header);
  // Must come before the PKCS#1 test: 02 01 00 30 matches both, and only the 0x30 of the algorithm
  // SEQUENCE tells them apart.
  if (rest.size() >= 4 && rest[0] == 0x02 && rest[1] == 0x01 && rest[3] == 0x30) return KeyForm::Pkcs8;
  if (rest.size() >= 3 && rest[0] == 0x02 && rest[1] == 0x01 && rest[2] == 0x00) return KeyForm::Pkcs1;
  if (rest.size() >= 3 && rest[0] == 0x02 && rest[1] == 0x01 && rest[2] == 0x01) return KeyForm::Sec1;
  return std::nullopt;
}

Result<CertifiedKey, std::string> generate_self_signed(const std::vector<std::string>& dns_names) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, so it sees handles assigned after it was built; those still null on an early
  // return are skipped.
  struct Free {
    gnutls_x509_privkey_t& k;
    gnutls_x509_crt_t& c;
    ~Free() {
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
    }
  } release{key, crt};
  auto fail = [](const char* what, int rv) { return Err{std::string(what) + ": " + gnutls_text(rv)}; };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return fail("key", rv);
  rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return fail("key generation", rv);

  // Serial: the first 20 bytes of SHA-256 over the uncompressed public point, kept positive.
  gnutls_ecc_curve_t curve{};
  Datum x, y, k;
  rv = gnutls_x509_privkey_export_ecc_raw(key, &curve, &x.d, &y.d, &k.d);
  if (rv < 0) return fail("public key", rv);
  // 0x04 marks an uncompressed point, so 1 + 32 + 32 = 65 bytes are hashed. A coordinate of
  // another width would change the serial.
  Bytes point{0x04};
  auto xs = fixed_width(x.d, 32), ys = fixed_width(y.d, 32);
  point.insert(point.end(), xs.begin(), xs.end());
  point.insert(point.end(), ys.begin(), ys.end());
  std::uint8_t digest[32];
  rv = gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest);
  if (rv < 0) return fail("digest", rv);
  // Clears the sign bit of the DER integer: 0x9c becomes 0x1c.
  digest[0] &= 0x7f;

  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return fail("certificate", rv);
  const char* cn = "Ostrivel self-signed certificate";
  // The chain stops at the first failing call, and rv then holds that call's error.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rv = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, digest, 20)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                          static_cast<unsigned>(std::char_traits<char>::length(cn)))) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, kNotBefore)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, kNotAfter)) < 0)
    return fail("certificate", rv);
  // The first name sets the extension and later ones append; setting each time would leave only
  // the last. With no names the extension is not written.
  unsigned flags = GNUTLS_FSAN_SET;
  for (const auto& name : dns_names) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()), flags);
    if (rv < 0) return fail("subject alternative name", rv);
    flags = GNUTLS_FSAN_APPEND;
  }
  // Signing comes last because the signature covers every field set above. Passing crt as its own
  // issuer makes it self-signed.
  rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return fail("signature", rv);

  CertifiedKey out;
  Datum cert_der, key_der;
  rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert_der.d);
  if (rv < 0) return fail("certificate export", rv);
  // Unencrypted PKCS#8, so the result has to be loaded with KeyForm::Pkcs8.
  rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.d);
  if (rv < 0) return fail("key export", rv);
  out.cert_der.assign(cert_der.d.data, cert_der.d.data + cert_der.d.size);
  out.key_der.assign(key_der.d.data, key_der.d.data + key_der.d.size);
  return out;
}

namespace {

// Early-data replay protection: the keys GnuTLS saw, until they expire.
int remember_key(void* ptr, std::time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto* impl = static_cast<ServerTls::Impl*>(ptr);
  // Held across the look-up and the insertion, so two handshakes bringing the same key cannot both
  // find it new.
  std::lock_guard lock(impl->replay_mu);
  const std::time_t now = std::time(nullptr);
  // Each call first purges expired entries. An entry expiring at 100 is still kept at 100 and goes
  // at 101.
  for (auto it = impl->replay_seen.begin(); it != impl->replay_seen.end();)
    it = it->second < now ? impl->replay_seen.erase(it) : std::next(it);
  // The key is binary and may contain zero bytes, hence the explicit size.
  std::string k(reinterpret_cast<const char*>(key->data), key->size);
  if (impl->replay_seen.count(k)) return GNUTLS_E_DB_ENTRY_EXISTS;
  // A full table refuses the new key instead of evicting an unexpired one, whose replay would then
  // go unnoticed.
  if (impl->replay_seen.size() >= ServerTls::Impl::kReplayEntries) return GNUTLS_E_DB_ERROR;
  impl->replay_seen.emplace(std::move(k), expires);
  return 0;
}

}  // namespace

// Also runs on a half-built Impl when make_server_tls returns early, so each handle is tested
// first.
ServerTls::Impl::~Impl() {
  if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
  if (cred) gnutls_certificate_free_credentials(cred);
  // The ticket key is wiped before its memory goes back to the allocator; gnutls_memset is not
  // optimised away as a plain memset may be.
  if (ticket_key.data) gnutls_memset(ticket_key.data, 0, ticket_key.size);
  gnutls_free(ticket_key.data);
}

ServerTls::ServerTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, which unique_ptr needs to delete it.
ServerTls::~ServerTls() = default;

Result<std::shared_ptr<ServerTls>, std::string> make_server_tls(std::span<const std::uint8_t> cert_der,
                                                                std::span<const std::uint8_t> key_der, KeyForm form) {
  auto impl = std::make_unique<ServerTls::Impl>();
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  struct Free {
    gnutls_x509_crt_t& c;
    gnutls_x509_privkey_t& k;
    ~Free() {
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
    }
  } release{crt, key};
  auto fail = [](int rv) { return Err{gnutls_text(rv)}; };
  int rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return fail(rv);
  auto cd = view(cert_der);
  if ((rv = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER)) < 0) return fail(rv);
  if ((rv = gnutls_x509_privkey_init(&key)) < 0) return fail(rv);
  auto kd = view(key_der);
  // PKCS#1 and SEC1 keys share the general import; PKCS#8 has its own, called here without a
  // password.
  rv = form == KeyForm::Pkcs8 ? gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN)
                              : gnutls_x509_privkey_import(key, &kd, GNUTLS_X509_FMT_DER);
  if (rv < 0) return fail(rv);
  if ((rv = gnutls_certificate_allocate_credentials(&impl->cred)) < 0) return fail(rv);
  // Fails when the key does not belong to the certificate. The credentials keep their own copies,
  // so release may free crt and key on return.
  if ((rv = gnutls_certificate_set_x509_key(impl->cred, &crt, 1, key)) < 0) return fail(rv);
  if ((rv = gnutls_session_ticket_key_generate(&impl->ticket_key)) < 0) return fail(rv);
  if ((rv = gnutls_anti_replay_init(&impl->anti_replay)) < 0) return fail(rv);
  // remember_key gets this pointer back. Moving the unique_ptr into ServerTls leaves the Impl at
  // the same address, so it stays valid.
  gnutls_anti_replay_set_ptr(impl->anti_replay, impl.get());
  gnutls_anti_replay_set_add_function(impl->anti_replay, remember_key);
  // A priority string the library cannot read would fail every handshake: check it now.
  gnutls_priority_t prio = nullptr;
  if ((rv = gnutls_priority_init(&prio, ServerTls::Impl::kPriority, nullptr)) < 0) return fail(rv);
  // Only the parse result mattered; the parsed priorities are not kept.
  gnutls_priority_deinit(prio);
  return std::make_shared<ServerTls>(std::move(impl));
}

}  // namespace ostrivel::quic
