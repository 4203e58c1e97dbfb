/*
 * Answers RTSP authentication challenges with Basic or Digest credentials.
 * RtspAuth::from_challenges picks one challenge and copies its fields into an RtspAuth, from which
 * authorization builds the header value for a request. A usable Digest wins over Basic wherever it
 * stands in the list. The object carries state: each Digest answer raises nonce_count, so requests
 * under one nonce should share one object.
 */
#include "rtsp/auth.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <map>
#include <random>

#include "base/strings.hpp"
#include "rtp/sdp.hpp"

namespace plugin_rtsp {
namespace {

std::string_view trim(std::string_view s) { return ostrivel::base::trim(s, " \t"); }

// Writes two lowercase digits per byte, high half first, so 0x3f becomes "3f". MD5 gives 32
// characters and SHA-256 gives 64. The case matters because authorization hashes this text again.
std::string digest_hex(const EVP_MD* md, std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < len; ++i) {
    h += kHex[out[i] >> 4];
    h += kHex[out[i] & 15];
  }
  return h;
}

// name=value pairs of a challenge; quoted values may hold commas and escaped characters.
std::map<std::string, std::string> challenge_params(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
    // A tail without '=' ends the parse and keeps the pairs found so far.
    std::size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    // Keys are lowercased so that lookups such as p["realm"] also find "Realm".
    std::string key = ostrivel::base::to_lower(trim(s.substr(i, eq - i)));
    i = eq + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // The backslash is dropped and the next character taken literally, so an escaped quote
        // doesn't end the value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      // Steps over the closing quote. If it was missing, i ends one past s.size(), which still
      // stops the outer loop.
      ++i;
    } else {
      std::size_t c = s.find(',', i);
      value = std::string(trim(s.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i)));
      i = c == std::string_view::npos ? s.size() : c;
    }
    // With a repeated key, the last value wins.
    out[key] = value;
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view s) { return digest_hex(EVP_md5(), s); }
std::string sha256_hex(std::string_view s) { return digest_hex(EVP_sha256(), s); }

// Reverses the unescaping in challenge_params, so a realm or nonce holding a quote goes back to
// the server as it came.
std::string quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

ostrivel::Result<std::optional<RtspAuth>, std::string> RtspAuth::from_challenges(
    const std::vector<std::string>& challenges, const std::string& username, const std::string& password) {
  std::optional<RtspAuth> basic;
  std::optional<std::string> refused;
  for (const auto& c : challenges) {
    const std::string lower = ostrivel::base::to_lower(c);
    if (lower.rfind("basic", 0) == 0) {
      // Only the first Basic challenge is kept, and the search goes on because a later Digest is
      // preferred.
      if (!basic) basic = RtspAuth{Scheme::Basic, username, password};
      continue;
    }
    if (lower.rfind("digest", 0) != 0) continue;
    // Parses c rather than lower, since realm and nonce must keep their case; 6 is the length of
    // "digest".
    auto p = challenge_params(std::string_view(c).substr(6));
    if (!p.count("realm") || !p.count("nonce")) continue;
    RtspAuth a;
    a.scheme = Scheme::Digest;
    a.username = username;
    a.password = password;
    a.realm = p["realm"];
    a.nonce = p["nonce"];
    if (p.count("opaque")) a.opaque = p["opaque"];
    if (p.count("algorithm")) {
      a.algorithm = p["algorithm"];
      const std::string alg = ostrivel::base::to_upper(*a.algorithm);
      if (alg == "SHA-256") {
        a.sha256 = true;
      } else if (alg != "MD5") {
        // Remembered, not returned at once: a later Digest or any Basic challenge can still be
        // used.
        refused = *a.algorithm;
        continue;
      }
    }
    if (p.count("qop")) {
      // Only "auth" is answered: "auth-int" would need the body in the digest.
      std::string_view q = p["qop"];
      std::optional<std::string> chosen;
      std::size_t pos = 0;
      // The <= admits an empty token after a trailing comma. For "auth-int,auth" the first token
      // is passed over, pos becomes 9 and "auth" is chosen.
      while (pos <= q.size()) {
        std::size_t comma = q.find(',', pos);
        auto tok = trim(q.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (ostrivel::base::ascii_iequals(tok, "auth")) chosen = std::string(tok);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
      }
      if (!chosen) continue;
      a.qop = chosen;
    }
    // SHA-256 is preferred when a server offers both.
    return std::optional<RtspAuth>(std::move(a));
  }
  if (basic) return basic;
  if (refused) return ostrivel::Err{fmt::format("Unsupported digest algorithm: {}", *refused)};
  // An empty optional means that nothing was usable, yet no algorithm was refused either.
  return std::optional<RtspAuth>{};
}

std::string RtspAuth::authorization(std::string_view method, std::string_view uri, std::string_view cnonce_in) {
  if (scheme == Scheme::Basic) {
    const std::string up = username + ":" + password;
    return "Basic " + ostrivel::rtp::base64_encode(
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
  }
  auto h = [this](std::string_view s) { return sha256 ? sha256_hex(s) : md5_hex(s); };
  // Raised before use, so the first answer carries nc=00000001.
  ++nonce_count;
  const std::string nc = fmt::format("{:08x}", nonce_count);
  std::string cnonce(cnonce_in);
  // A caller that passes its own cnonce gets a repeatable response for a given count.
  if (cnonce.empty()) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    cnonce = fmt::format("{:016x}", rng());
  }
  const std::string ha1 = h(fmt::format("{}:{}:{}", username, realm, password));
  const std::string ha2 = h(fmt::format("{}:{}", method, uri));
  // nc, cnonce and qop are hashed exactly as they are sent below; if the two differed, the server
  // would compute another digest.
  const std::string response = qop ? h(fmt::format("{}:{}:{}:{}:{}:{}", ha1, nonce, nc, cnonce, *qop, ha2))
                                   : h(fmt::format("{}:{}:{}", ha1, nonce, ha2));
  std::string v = fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response={}", quote(username),
                              quote(realm), quote(nonce), quote(uri), quote(response));
  // Sent only if the challenge named an algorithm, and in canonical spelling: "md5" goes back as
  // MD5.
  if (algorithm) v += fmt::format(", algorithm={}", sha256 ? "SHA-256" : "MD5");
  if (qop) v += fmt::format(", qop={}, nc={}, cnonce={}", *qop, nc, quote(cnonce));
  if (opaque) v += fmt::format(", opaque={}", quote(*opaque));
  return v;
}

}  // namespace plugin_rtsp
