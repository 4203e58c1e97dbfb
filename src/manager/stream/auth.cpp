/*
 * Decides whether a publish or play request may go ahead. The key for the request's direction is
 * picked first, and without one the request passes unchecked. Otherwise the query is split into
 * arguments, which go to the hook if there is one, or else through the built-in expiry and digest
 * checks. Each refusal comes back as an invalid-input error with its reason.
 */
#include "manager/stream/auth.hpp"

#include "base/strings.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include "sdk/services/stream_manager.hpp"

namespace ostrivel::manager::stream {

namespace {

// Accepts an optional sign and then hexadecimal digits only, with no "0x" prefix; an empty text, a
// lone sign or a value outside the 64-bit range gives nullopt.
std::optional<std::int64_t> parse_hex_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a magnitude so that the most negative value parses too.
  std::uint64_t mag = 0;
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    const int v = base::hex_value(c);
    if (v < 0) return std::nullopt;
    // Tests for overflow before multiplying. For "8000000000000000" the last digit meets mag
    // 0x800000000000000 against (2^63 - 1) / 16 = 0x7ffffffffffffff and is refused; with a leading
    // "-" the limit is 2^63, the quotient is 0x800000000000000, and it passes.
    if (mag > (limit - static_cast<std::uint64_t>(v)) / 16) return std::nullopt;
    mag = mag * 16 + static_cast<std::uint64_t>(v);
  }
  // A magnitude of 2^63 does not fit in int64_t, so it cannot be cast and then negated like the
  // others.
  if (neg) return mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// Folds A to Z only, independent of the locale, which is enough for hexadecimal digits.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Plugins show the refusal as "invalid input: <reason>", said once.
MediaError refuse(std::string msg) { return err_invalid_input(std::move(msg)); }

}  // namespace

std::string trim_unicode(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

std::string percent_decode(std::string_view s) {
  std::string out = base::percent_decode(s);
  if (!is_valid_utf8(out)) return {};
  return out;
}

// "a=1&&b&a=2" gives a = "2" and b = "true": a repeated name keeps its last value. Only the first
// "=" splits a piece, so "k=x=y" gives k the value "x=y".
std::map<std::string, std::string> parse_auth_query(std::optional<std::string_view> query) {
  std::map<std::string, std::string> args;
  if (!query) return args;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        args[percent_decode(piece)] = "true";
      } else {
        // Decoding comes after splitting, so an escaped "%26" or "%3D" ends up in the text instead
        // of acting as a separator.
        args[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return args;
}

// The 16 digest bytes become 32 lower-case digits, high half first: 0x3a is written "3a".
std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Each direction depends on its own key, and a key of white space alone counts as none. Publishing
// can therefore need a signature while playing does not.
bool signs_checked(const AuthSettings& settings, bool is_publish) {
  return settings.enable_auth && !trim_unicode(is_publish ? settings.publish_key : settings.subscribe_key).empty();
}

Result<void, MediaError> check_signed_request(const AuthSettings& settings, std::string_view plugin,
                                              std::string_view path, std::optional<std::string_view> query,
                                              bool is_publish, std::int64_t now_unix, sdk::AuthHook* hook) {
  if (!signs_checked(settings, is_publish)) return {};
  // The trimmed key goes into the digest, so URLs must be signed with the key as it stands without
  // surrounding white space.
  const std::string key = trim_unicode(is_publish ? settings.publish_key : settings.subscribe_key);
  std::string secret_name = trim_unicode(settings.secret_arg_name);
  if (secret_name.empty()) secret_name = "secret";
  std::string expire_name = trim_unicode(settings.expire_arg_name);
  if (expire_name.empty()) expire_name = "expire";

  auto args = parse_auth_query(query);

  // A hook replaces the built-in check entirely: it gets the raw query as well as the parsed
  // arguments, and neither expiry nor secret is examined here. The arguments can be moved because
  // both paths out of this block return.
  if (hook != nullptr) {
    sdk::StreamAuthRequest req;
    req.plugin_name = std::string(plugin);
    req.stream_path = std::string(path);
    if (query) req.query = std::string(*query);
    req.args = std::move(args);
    req.is_publish = is_publish;
    auto r = hook->authenticate(req);
    if (r.ok()) return {};
    return Err{err_invalid_input(display(r.error()))};
  }

  auto secret_it = args.find(secret_name);
  if (args.empty() || secret_it == args.end()) return Err{refuse("auth failed missing " + secret_name)};
  auto expire_it = args.find(expire_name);
  if (expire_it == args.end()) return Err{refuse("auth failed missing " + expire_name)};
  const auto expiry = parse_hex_i64(expire_it->second);
  if (!expiry) return Err{refuse("auth failed expired")};
  if (now_unix < 0) now_unix = 0;
  // The expiry second itself is still accepted. "6553f100" is 1700000000, so a request at that
  // second passes and one at 1700000001 is refused.
  if (now_unix > *expiry) return Err{refuse("auth failed expired")};
  // An MD5 digest in hexadecimal has 32 digits; checking this first gives a wrong length its own
  // reason.
  if (secret_it->second.size() != 32) return Err{refuse("auth failed secret length must be 32")};
  std::string material = key;
  material.append(path);
  // The expiry goes in as the decoded text, not the parsed number, so "6553f100" and "6553F100"
  // expire together but need different secrets.
  material.append(expire_it->second);
  if (!iequals_ascii(md5_hex(material), secret_it->second)) return Err{refuse("auth failed invalid secret")};
  return {};
}

}  // namespace ostrivel::manager::stream
