#include "manager/stream/auth.hpp"

#include "base/strings.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include "sdk/services/stream_manager.hpp"

namespace ostrivel::manager::stream {

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 when malformed.
std::size_t decode_cp(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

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
    if (mag > (limit - static_cast<std::uint64_t>(v)) / 16) return std::nullopt;
    mag = mag * 16 + static_cast<std::uint64_t>(v);
  }
  if (neg) return mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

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

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_cp(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_cp(s, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = begin;
  std::size_t content_end = begin;
  while (end < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode_cp(s, end, cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    end += n;
    if (!is_unicode_space(cp)) content_end = end;
  }
  return std::string(s.substr(begin, content_end - begin));
}

std::string percent_decode(std::string_view s) {
  std::string out = base::percent_decode(s);
  if (!is_valid_utf8(out)) return {};
  return out;
}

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
        args[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return args;
}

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

Result<void, MediaError> check_signed_request(const AuthSettings& settings, std::string_view plugin,
                                              std::string_view path, std::optional<std::string_view> query,
                                              bool is_publish, std::int64_t now_unix, sdk::AuthHook* hook) {
  if (!settings.enable_auth) return {};
  const std::string key = trim_unicode(is_publish ? settings.publish_key : settings.subscribe_key);
  if (key.empty()) return {};
  std::string secret_name = trim_unicode(settings.secret_arg_name);
  if (secret_name.empty()) secret_name = "secret";
  std::string expire_name = trim_unicode(settings.expire_arg_name);
  if (expire_name.empty()) expire_name = "expire";

  auto args = parse_auth_query(query);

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
  if (now_unix > *expiry) return Err{refuse("auth failed expired")};
  if (secret_it->second.size() != 32) return Err{refuse("auth failed secret length must be 32")};
  std::string material = key;
  material.append(path);
  material.append(expire_it->second);
  if (!iequals_ascii(md5_hex(material), secret_it->second)) return Err{refuse("auth failed invalid secret")};
  return {};
}

}  // namespace ostrivel::manager::stream
