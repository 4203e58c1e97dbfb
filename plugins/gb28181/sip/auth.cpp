/*
 * Implements both ends of SIP digest authentication on one shared hash calculation. As a client,
 * gb_digest_parse reads the challenge from a response, and compute_digest_response and
 * build_authorization_header turn a DigestInput into the answer. As a server, make_challenge
 * issues a nonce into the NonceStore, and verify_request_digest recomputes the answer and only
 * then spends the nonce count. The NonceStore locks its own map; the other functions keep no state
 * between calls.
 */
#include "sip/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <vector>

#include "sip/builder.hpp"

namespace plugin_gb28181::sip {

// Case and outer spaces do not matter, so "MD5" and " md5 " are the same. An empty result makes
// verify_request_digest reject the request.
std::optional<DigestAlgorithm> parse_digest_algorithm(std::string_view text) {
  auto t = to_lower(trim(text));
  if (t == "md5") return DigestAlgorithm::Md5;
  if (t == "md5-sess") return DigestAlgorithm::Md5Sess;
  if (t == "sha-256") return DigestAlgorithm::Sha256;
  if (t == "sha-256-sess") return DigestAlgorithm::Sha256Sess;
  return std::nullopt;
}

std::string DigestError::to_string() const {
  switch (kind_) {
    case Kind::MissingWwwAuthenticate: return "401 response missing WWW-Authenticate header";
    case Kind::InvalidChallenge: return "Invalid digest challenge header: " + header_;
    case Kind::MissingRealm: return "Digest challenge missing realm";
    case Kind::MissingNonce: return "Digest challenge missing nonce";
  }
  return {};
}

std::string_view DigestError::reason() const {
  switch (kind_) {
    case Kind::MissingWwwAuthenticate: return "missing_www_authenticate";
    case Kind::InvalidChallenge: return "invalid_challenge";
    case Kind::MissingRealm: return "missing_realm";
    case Kind::MissingNonce: return "missing_nonce";
  }
  return {};
}

std::map<std::string, std::string> parse_digest_params(std::string_view value) {
  std::map<std::string, std::string> out;
  auto v = trim(value);
  if (v.size() >= 7 && (v.substr(0, 7) == "Digest " || v.substr(0, 7) == "digest ")) v.remove_prefix(7);
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Commas inside quotes do not split: realm="a,b", nonce="c" gives two pieces, not three.
    if (v[i] == '"') quoted = !quoted;
    if (v[i] == ',' && !quoted) {
      pieces.push_back(trim(v.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last parameter has no comma after it, so the loop leaves it over; an empty rest, as after
  // a trailing comma, is dropped.
  if (auto last = trim(v.substr(start)); !last.empty()) pieces.push_back(last);
  for (auto p : pieces) {
    // Splitting at the first equals sign keeps later ones in the value, so a nonce ending in "=="
    // stays whole. Pieces without one are skipped.
    auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    auto val = trim(p.substr(eq + 1));
    while (!val.empty() && val.front() == '"') val.remove_prefix(1);
    while (!val.empty() && val.back() == '"') val.remove_suffix(1);
    // When a name is repeated, the last value wins.
    out[to_lower(trim(p.substr(0, eq)))] = std::string(val);
  }
  return out;
}

// Checks for the header, then for any parameter at all, then realm, then nonce; the first one
// missing decides the error. Only presence is checked, so an empty realm passes.
Result<DigestChallenge, DigestError> gb_digest_parse(const SipMessage& response) {
  auto h = response.header("www-authenticate");
  if (!h) return Err(DigestError(DigestError::Kind::MissingWwwAuthenticate));
  auto params = parse_digest_params(*h);
  if (params.empty()) return Err(DigestError(DigestError::Kind::InvalidChallenge, *h));
  DigestChallenge c;
  auto realm = params.find("realm");
  if (realm == params.end()) return Err(DigestError(DigestError::Kind::MissingRealm));
  auto nonce = params.find("nonce");
  if (nonce == params.end()) return Err(DigestError(DigestError::Kind::MissingNonce));
  c.realm = realm->second;
  c.nonce = nonce->second;
  if (auto a = params.find("algorithm"); a != params.end()) c.algorithm = a->second;
  if (auto q = params.find("qop"); q != params.end()) {
    c.qop_raw = q->second;
    std::string_view rest = q->second;
    while (true) {
      auto comma = rest.find(',');
      // Walks the offered list and takes only plain "auth": "auth-int,auth" selects it, while
      // "auth-int" alone leaves qop_selected empty. For the last item comma is npos and substr
      // returns the whole rest.
      if (to_lower(trim(rest.substr(0, comma))) == "auth") c.qop_selected = "auth";
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto o = params.find("opaque"); o != params.end()) c.opaque = o->second;
  if (auto s = params.find("stale"); s != params.end()) c.stale = to_lower(s->second) == "true";
  return c;
}

namespace {
// The session variants use the same hash as their plain forms. The hex must be lower case, because
// the digests are hashed again as text.
std::string hash_hex(DigestAlgorithm alg, std::string_view text) {
  const EVP_MD* md = (alg == DigestAlgorithm::Md5 || alg == DigestAlgorithm::Md5Sess) ? EVP_md5() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}
}  // namespace

std::string compute_digest_response(const DigestInput& in) {
  std::string ha1 = hash_hex(in.algorithm, fmt::format("{}:{}:{}", in.username, in.realm, in.password));
  // The session variants hash the first result once more with the nonce and cnonce, so both must
  // be filled in even when qop is not set.
  if (in.algorithm == DigestAlgorithm::Md5Sess || in.algorithm == DigestAlgorithm::Sha256Sess) {
    ha1 = hash_hex(in.algorithm, fmt::format("{}:{}:{}", ha1, in.nonce, in.cnonce));
  }
  std::string ha2 = hash_hex(in.algorithm, fmt::format("{}:{}", in.method, in.uri));
  // With qop the count, cnonce and qop enter the hash as text, so nc must be the very characters
  // sent in the header, such as 00000001.
  if (in.qop) return hash_hex(in.algorithm, fmt::format("{}:{}:{}:{}:{}:{}", ha1, in.nonce, in.nc, in.cnonce, *in.qop, ha2));
  return hash_hex(in.algorithm, fmt::format("{}:{}:{}", ha1, in.nonce, ha2));
}

// The algorithm text must name the same algorithm as in.algorithm, or the other side computes a
// different response. The values for algorithm, qop and nc go out unquoted.
std::string build_authorization_header(const DigestInput& in, std::string_view algorithm_text, std::string_view response,
                                       const std::optional<std::string>& opaque) {
  std::string out = fmt::format("Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\", algorithm={}",
                                in.username, in.realm, in.nonce, in.uri, response, algorithm_text);
  if (in.qop) out += fmt::format(", qop={}, nc={}, cnonce=\"{}\"", *in.qop, in.nc, in.cnonce);
  if (opaque) out += fmt::format(", opaque=\"{}\"", *opaque);
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both texts, so the lengths must match first.
  // For a digest the length follows from the algorithm and tells nothing about its value.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NonceStore::issue() {
  std::string nonce = uuid_hex() + uuid_hex();
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Pruning before the insert keeps the map within capacity_, which must be at least 1.
  prune(now);
  nonces_[nonce] = Entry{now, 0};
  return nonce;
}

// Takes no lock itself; the caller holds mu_.
void NonceStore::prune(std::chrono::steady_clock::time_point now) {
  // Keep expired entries for one more lifetime so a late use is told "stale" rather than "unknown".
  std::erase_if(nonces_, [&](const auto& kv) { return now - kv.second.issued > 2 * lifetime_; });
  // If the map is still full, the oldest nonce goes even while it is valid, and a later answer to
  // it is Unknown. The loop stops one below capacity_ to leave room for the new entry.
  while (nonces_.size() >= capacity_) {
    auto oldest = nonces_.begin();
    for (auto it = nonces_.begin(); it != nonces_.end(); ++it) {
      if (it->second.issued < oldest->second.issued) oldest = it;
    }
    nonces_.erase(oldest);
  }
}

NonceStore::Check NonceStore::use(std::string_view nonce, std::uint64_t nc) {
  std::lock_guard lock(mu_);
  auto it = nonces_.find(std::string(nonce));
  if (it == nonces_.end()) return Check::Unknown;
  // With a 60 s lifetime, a nonce aged 90 s is Stale; past 120 s the next issue drops it and it
  // becomes Unknown.
  if (std::chrono::steady_clock::now() - it->second.issued > lifetime_) return Check::Stale;
  // Counts must rise but may skip: after 5, both 5 and 3 are Replayed and 7 is Ok. As last_nc
  // starts at 0, a count of 0 is refused too.
  if (nc <= it->second.last_nc) return Check::Replayed;
  it->second.last_nc = nc;
  return Check::Ok;
}

// Each call stores a new nonce. The stale flag tells the client that only the nonce was too old,
// so it can retry with the same password.
std::string make_challenge(std::string_view realm, NonceStore& nonces, bool stale) {
  return fmt::format("Digest realm=\"{}\", nonce=\"{}\", algorithm=MD5, qop=\"auth\"{}", realm, nonces.issue(),
                     stale ? ", stale=true" : "");
}

AuthOutcome verify_request_digest(const SipMessage& req, std::string_view method, std::string_view realm,
                                  std::string_view password, NonceStore& nonces) {
  auto h = req.header("authorization");
  if (!h) return AuthOutcome::Missing;
  auto p = parse_digest_params(*h);
  auto get = [&](const char* k) -> std::string {
    auto it = p.find(k);
    return it == p.end() ? std::string() : it->second;
  };
  std::string alg_text = get("algorithm");
  // A missing algorithm means MD5, the default of the digest scheme; an unknown one leaves alg
  // empty and is refused below.
  auto alg = alg_text.empty() ? std::optional(DigestAlgorithm::Md5) : parse_digest_algorithm(alg_text);
  // We challenge with qop=auth; an answer without it (RFC 2069) has no nonce count to stop replays.
  if (!alg || get("qop") != "auth" || get("realm") != realm || get("response").empty()) return AuthOutcome::Invalid;
  auto nc = [&]() -> std::optional<std::uint64_t> {
    std::string t = get("nc");
    // The count is hexadecimal, so "0000000a" is 10. At most 8 digits fit in 32 bits, so v cannot
    // overflow.
    if (t.empty() || t.size() > 8) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
  }();
  if (!nc) return AuthOutcome::Invalid;
  // The values are positional and must follow the member order of DigestInput; most are strings,
  // so a swapped pair would still compile. The count is passed as sent, because the client hashed
  // those characters and not the number.
  DigestInput in{*alg, get("username"), std::string(realm), std::string(password), std::string(method), get("uri"),
                 get("nonce"), std::string("auth"), get("nc"), get("cnonce")};
  // The computed digest is lower-case hex, so a response sent in upper case is folded before the
  // comparison.
  if (!constant_time_equal(compute_digest_response(in), to_lower(get("response")))) return AuthOutcome::Invalid;
  // The nonce count is consumed only by a correct answer, so a forged request cannot burn it.
  switch (nonces.use(in.nonce, *nc)) {
    case NonceStore::Check::Ok: return AuthOutcome::Ok;
    case NonceStore::Check::Stale: return AuthOutcome::Stale;
    // Both look like a wrong answer to the caller; only Stale is kept apart, so that a new
    // challenge can carry the stale flag.
    case NonceStore::Check::Unknown:
    case NonceStore::Check::Replayed: return AuthOutcome::Invalid;
  }
  return AuthOutcome::Invalid;
}

}  // namespace plugin_gb28181::sip
